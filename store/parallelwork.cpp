// Work over a large folder's files shared among a few threads.
#include <algorithm>
#include <thread>
#include <vector>

#include "store/storeinternal.h"

void storeinternal::inparallel(size_t count, const std::function<void(size_t, size_t)>& work)
{
    size_t threads = count < 4096 ? 1 : std::min<size_t>(4, count / 2048);
    size_t step = (count + threads - 1) / threads;
    std::vector<std::thread> helpers;
    struct joiner {
        std::vector<std::thread>& all;
        ~joiner()
        {
            for (std::thread& h : all)
                if (h.joinable())
                    h.join();
        }
    } joinall{helpers};
    size_t covered = std::min(count, step);  // the shares handed out so far end here
    try {
        helpers.reserve(threads);
        for (size_t t = 1; t < threads; t++) {
            size_t from = std::min(count, t * step), to = std::min(count, (t + 1) * step);
            helpers.emplace_back([&work, from, to] {
                try {
                    work(from, to);
                } catch (...) {
                    // Left as they were: read again at the next check.
                }
            });
            covered = to;
        }
    } catch (...) {
        // No more threads: the rest is read here.
    }
    work(0, std::min(count, step));
    if (covered < count)
        work(covered, count);
}

