// A listener's set woken with members named as let go: the time of one wait
// and scan of the set with N members when K of them are named, beside the
// same with none named (what a wake costs for its K names).
//
//   c++ -std=c++20 -O2 -I. bench/socketset_unpark.cpp build-release/libwdcore.a \
//       build-release/libwdplatform.a -lssl -lcrypto -lpam -lpthread -o unpark && ./unpark
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/netsocket.h"
#include "core/socketset.h"

namespace {

// Microseconds of one wait and scan after `named` members were named to the
// waker (still busy: each round names them anew).
double round(socketset& set, std::vector<std::unique_ptr<netsocket>>& members, size_t named, int rounds)
{
    std::chrono::duration<double, std::micro> spent{0};
    for (int r = 0; r < rounds; r++) {
        for (size_t i = 0; i < named; i++)
            set.waker->wake(members[i * (members.size() / named)].get());
        auto start = std::chrono::steady_clock::now();
        set.wait(0, 0);
        int event;
        while (set.nextready(event)) {
        }
        spent += std::chrono::steady_clock::now() - start;
    }
    return spent.count() / rounds;
}

} // namespace

int main()
{
    for (size_t count : {1000, 10000, 50000}) {
        std::vector<std::unique_ptr<netsocket>> members;
        socketset set;
        for (size_t i = 0; i < count; i++) {
            members.push_back(std::make_unique<netsocket>(0, '\n', netsocket::kindaccepted));
            members.back()->connected = 1;
            members.back()->setbusy(1);
            set.add(members.back().get());
        }
        // Every member found busy once, and passed over from then on.
        set.wait(0, 0);
        int event;
        while (set.nextready(event)) {
        }
        int rounds = count > 10000 ? 5 : 20;
        double none = round(set, members, 0, rounds);
        std::printf("%6zu members: wait and scan %.0f us;", count, none);
        for (size_t named : {64, 1024, 4096})
            std::printf(" %zu named %+.0f us;", named, round(set, members, named, rounds) - none);
        std::printf("\n");
        // The set deletes the accepted members it holds.
        for (auto& m : members)
            m.release();
    }
}
