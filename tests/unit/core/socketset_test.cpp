// Socket sets with listening, accepted and datagram members on loopback.
#include "core/socketset.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/netsocket.h"
#include "testsupport/loopback.h"

using namespace testsupport;

namespace {

std::atomic<int> destroyed{0};

class countedsocket : public netsocket {
public:
    countedsocket(uint32_t f, char t) : netsocket(f, t, kindaccepted) {}
    ~countedsocket() override { destroyed++; }
};

class countinglistener : public listensocket {
public:
    using listensocket::listensocket;
    netsocket* newconnection() override { return new countedsocket(flags, terminator); }
};

// Takes events until the scan ends, all but the notices that a burst of
// accepts is over.
std::vector<std::pair<netsocket*, int>> drain(socketset& set)
{
    std::vector<std::pair<netsocket*, int>> events;
    int event = -1;
    while (netsocket* s = set.nextready(event))
        if (event != socketset::eventacceptsdone)
            events.emplace_back(s, event);
    EXPECT_EQ(event, socketset::eventnone);
    return events;
}

// The connection of a new peer of `l`, a member of `set`: taken by a wait
// and a scan.
netsocket* acceptnext(socketset& set, listensocket& l, int& peer)
{
    peer = rawconnect(l.port);
    EXPECT_EQ(set.wait(5, 0), 1);
    int event;
    netsocket* accepted = set.nextready(event);
    EXPECT_EQ(event, socketset::eventaccepted);
    return accepted;
}

} // namespace

TEST(socketset, listeningacceptedandclosed)
{
    listensocket l("127.0.0.1", "0", 0, '\n');
    socketset set;
    set.add(&l);
    set.add(&l);       // already a member
    set.add(nullptr);  // ignored
    EXPECT_EQ(set.size(), 1u);

    auto start = clock_type::now();
    EXPECT_EQ(set.wait(0, 200000), 0);
    EXPECT_GE(secondssince(start), 0.15);
    EXPECT_TRUE(drain(set).empty());

    // The accept, then the notice that no more are waiting, then the end.
    int peer = rawconnect(l.port);
    EXPECT_EQ(set.wait(5, 0), 1);
    int event;
    netsocket* accepted = set.nextready(event);
    EXPECT_EQ(event, socketset::eventaccepted);
    EXPECT_EQ(set.nextready(event), &l);
    EXPECT_EQ(event, socketset::eventacceptsdone);
    auto events = drain(set);
    EXPECT_TRUE(events.empty());
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->kind, netsocket::kindaccepted);
    EXPECT_TRUE(set.contains(accepted));
    EXPECT_EQ(set.size(), 2u);

    rawsend(peer, "hello\n");
    EXPECT_EQ(set.wait(5, 0), 1);
    events = drain(set);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, accepted);
    EXPECT_EQ(events[0].second, socketset::eventinput);
    char line[100];
    EXPECT_EQ(accepted->readline(line, sizeof line), 6);

    // Two lines in one packet: after the first is read, the second is pending
    // and the wait answers at once whatever its timeout.
    rawsend(peer, "a\nb\n");
    usleep(50 * 1000);
    EXPECT_EQ(accepted->readline(line, sizeof line), 2);
    start = clock_type::now();
    EXPECT_EQ(set.wait(10, 0), 1);
    EXPECT_LT(secondssince(start), 1.0);
    events = drain(set);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, socketset::eventinput);
    EXPECT_EQ(accepted->readline(line, sizeof line), 2);

    // The peer closes: event 3, removed and closed; the caller reaps it.
    ::close(peer);
    EXPECT_EQ(set.wait(5, 0), 1);
    events = drain(set);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, accepted);
    EXPECT_EQ(events[0].second, socketset::eventclosed);
    EXPECT_FALSE(set.contains(accepted));
    EXPECT_EQ(accepted->handle, -1);
    delete accepted;
    EXPECT_EQ(set.size(), 1u);
}

TEST(socketset, busymembersareskipped)
{
    listensocket l("127.0.0.1", "0", 0, '\n');
    socketset set;
    set.add(&l);
    int peer;
    netsocket* accepted = acceptnext(set, l, peer);
    ASSERT_NE(accepted, nullptr);
    accepted->setbusy(1);
    rawsend(peer, "data\n");
    EXPECT_EQ(set.wait(0, 200000), 0);
    EXPECT_TRUE(drain(set).empty());
    // Let go elsewhere: the set is woken, as a session's end wakes it.
    accepted->setbusy(0);
    set.waker->wake();
    EXPECT_EQ(set.wait(5, 0), 1);
    auto events = drain(set);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, socketset::eventinput);

    // Pending bytes of a busy member are its thread's: not reported either.
    char line[16];
    ASSERT_EQ(accepted->readline(line, sizeof line), 5);
    rawsend(peer, "one\ntwo\n");
    ASSERT_EQ(accepted->readline(line, sizeof line), 4);
    ASSERT_GT(accepted->pendingcount(), 0);
    accepted->setbusy(1);
    EXPECT_EQ(set.wait(0, 200000), 0);
    EXPECT_TRUE(drain(set).empty());
    ::close(peer);
}

TEST(socketset, deferredacceptedsocketnotconnected)
{
    // An accepted socket whose options wait for its session is not connected
    // yet; while it is neither busy nor connected the set calls it closed.
    listensocket l("127.0.0.1", "0", netsocket::deferredflag, '\n');
    socketset set;
    set.add(&l);
    int peer = rawconnect(l.port);
    ASSERT_EQ(set.wait(5, 0), 1);
    auto events = drain(set);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, socketset::eventaccepted);
    EXPECT_EQ(events[1].first, events[0].first);
    EXPECT_EQ(events[1].second, socketset::eventclosed);
    delete events[0].first;
    ::close(peer);
}

TEST(socketset, datagrammembers)
{
    listensocket l("127.0.0.1", "0", netsocket::datagramflag, 0);
    socketset set;
    set.add(&l);
    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(l.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(peer, "\0\1name", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 6);
    ASSERT_EQ(set.wait(5, 0), 1);
    // The first datagram makes a new member, visited later in the same scan
    // with the datagram as its pending input.
    auto events = drain(set);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, socketset::eventaccepted);
    EXPECT_EQ(events[1].first, events[0].first);
    EXPECT_EQ(events[1].second, socketset::eventinput);
    netsocket* session = events[0].first;
    EXPECT_EQ(session->pendingcount(), 6);
    // Pending datagram bytes count as ready.
    auto start = clock_type::now();
    EXPECT_EQ(set.wait(10, 0), 1);
    EXPECT_LT(secondssince(start), 1.0);
    char buffer[100];
    EXPECT_EQ(session->read(buffer, sizeof buffer), 6);
    EXPECT_EQ(set.wait(0, 100000), 0);
    ::close(peer);
    // The set deletes the accepted member it still holds.
}

TEST(socketset, destructordeletesacceptedmembersonly)
{
    destroyed = 0;
    countinglistener l("127.0.0.1", "0", 0, '\n');
    clientsocket outbound(0, '\n');
    int peers[2];
    {
        socketset set;
        set.add(&l);
        peers[0] = rawconnect(l.port);
        peers[1] = rawconnect(l.port);
        usleep(50 * 1000);
        ASSERT_EQ(set.wait(5, 0), 1);
        int accepted = 0;
        for (auto& e : drain(set))
            accepted += e.second == socketset::eventaccepted;
        if (accepted < 2) {
            ASSERT_EQ(set.wait(5, 0), 1);
            for (auto& e : drain(set))
                accepted += e.second == socketset::eventaccepted;
        }
        EXPECT_EQ(accepted, 2);
        ASSERT_EQ(outbound.connect("127.0.0.1", std::to_string(l.port).c_str()), 1);
        set.add(&outbound);
        EXPECT_EQ(set.size(), 4u);
    }
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(outbound.connected, 1);
    ::close(peers[0]);
    ::close(peers[1]);
}

TEST(socketset, removekeepsthescanposition)
{
    listensocket l("127.0.0.1", "0", 0, '\n');
    std::vector<std::unique_ptr<netsocket>> accepted;
    std::vector<int> peers;
    socketset set;
    for (int i = 0; i < 3; i++) {
        peers.push_back(rawconnect(l.port));
        accepted.emplace_back(l.accept());
        set.add(accepted.back().get());
        rawsend(peers.back(), "x\n");
    }
    usleep(50 * 1000);
    ASSERT_EQ(set.wait(5, 0), 1);
    int event;
    EXPECT_EQ(set.nextready(event), accepted[0].get());
    set.remove(accepted[0].get());
    EXPECT_EQ(set.nextready(event), accepted[1].get());
    set.remove(accepted[2].get());
    EXPECT_EQ(set.nextready(event), nullptr);
    EXPECT_EQ(event, socketset::eventnone);
    set.remove(accepted[1].get());
    EXPECT_EQ(set.size(), 0u);
    for (int p : peers)
        ::close(p);
}

TEST(socketset, amemberthatendselsewherewakesthewait)
{
    // A loop or a session thread ends the connection and lets go of it: the
    // set's thread hears of it at once, not at its next timeout.
    listensocket l("127.0.0.1", "0", 0, '\n');
    socketset set;
    set.add(&l);
    int peer;
    std::unique_ptr<netsocket> accepted(acceptnext(set, l, peer));
    ASSERT_NE(accepted, nullptr);
    accepted->setbusy(1);
    std::thread elsewhere([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        accepted->close();
        accepted->setbusy(0);
        set.waker->wake();
    });
    auto start = clock_type::now();
    EXPECT_EQ(set.wait(30, 0), 1);
    EXPECT_LT(secondssince(start), 20.0);
    elsewhere.join();
    auto events = drain(set);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, accepted.get());
    EXPECT_EQ(events[0].second, socketset::eventclosed);
    EXPECT_FALSE(set.contains(accepted.get()));
    ::close(peer);
}

TEST(socketset, membersnamedbythewakerarefoundafterothersmove)
{
    // Members named as let go are found by address after others left the
    // set before them, behind them, and during a scan (their places close
    // up; a reaped member's place takes the last one's).
    std::vector<std::unique_ptr<netsocket>> m;
    socketset set;
    // The members are the test's: the set lets go of them whatever happens.
    struct letgo {
        socketset& set;
        std::vector<std::unique_ptr<netsocket>>& members;
        ~letgo()
        {
            for (auto& s : members)
                set.remove(s.get());
        }
    } guard{set, m};
    for (int i = 0; i < 8; i++) {
        m.push_back(std::make_unique<netsocket>(0, '\n', netsocket::kindaccepted));
        m.back()->connected = 1;
        m.back()->setbusy(1);
        set.add(m.back().get());
    }
    // Every member is found busy and passed over from now on.
    EXPECT_EQ(set.wait(0, 0), 0);
    EXPECT_TRUE(drain(set).empty());
    set.remove(m[0].get());
    set.remove(m[1].get());
    for (int named : {2, 6, 4}) {
        SCOPED_TRACE(named);
        m[named]->connected = 0;
        m[named]->setbusy(0);
        set.waker->wake(m[named].get());
        EXPECT_EQ(set.wait(30, 0), 1);
        if (named == 2)
            set.remove(m[7].get());
        auto events = drain(set);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, m[named].get());
        EXPECT_EQ(events[0].second, socketset::eventclosed);
        EXPECT_FALSE(set.contains(m[named].get()));
    }
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(m[3].get()));
    EXPECT_TRUE(set.contains(m[5].get()));
    EXPECT_EQ(set.members(), (std::vector<netsocket*>{m[3].get(), m[5].get()}));
}

TEST(socketset, endedmembersarereportedinbatches)
{
    // Thousands ending together are reaped a batch a scan, so the listening
    // socket is looked at again in between; the wait does not sleep while
    // any are left.
    socketset set;
    std::vector<std::unique_ptr<netsocket>> ended;
    for (int i = 0; i < 300; i++) {
        ended.push_back(std::make_unique<netsocket>(0, '\n', netsocket::kindaccepted));
        set.add(ended.back().get());
    }
    size_t reported = 0;
    for (int scan = 0; scan < 2; scan++) {
        auto start = clock_type::now();
        EXPECT_EQ(set.wait(30, 0), 1);
        EXPECT_LT(secondssince(start), 20.0);
        auto events = drain(set);
        EXPECT_EQ(events.size(), scan == 0 ? 256u : 44u);
        for (auto& e : events)
            EXPECT_EQ(e.second, socketset::eventclosed);
        reported += events.size();
    }
    EXPECT_EQ(reported, 300u);
    EXPECT_EQ(set.size(), 0u);
}

TEST(socketset, withoutusablememberssleeps)
{
    listensocket first("127.0.0.1", "0", 0, '\n');
    listensocket unusable("127.0.0.1", std::to_string(first.port).c_str(), 0, '\n');
    ASSERT_EQ(unusable.handle, -1);
    socketset set;
    set.add(&unusable);
    for (int i = 0; i < 2; i++) {
        auto start = clock_type::now();
        EXPECT_EQ(set.wait(0, 300000), 0);
        EXPECT_GE(secondssince(start), 0.25);
        EXPECT_TRUE(drain(set).empty());
    }
}

TEST(socketset, manymembersandhighdescriptors)
{
    rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < 2000 && r.rlim_max >= 2000) {
        r.rlim_cur = 2000;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < 1400)
        GTEST_SKIP() << "too few descriptors allowed";

    // 600 members on socket pairs: descriptors pass 1023, which select could
    // not watch; only the first 512 members are waited on.
    std::vector<std::unique_ptr<netsocket>> members;
    std::vector<int> others;
    socketset set;
    for (int i = 0; i < 600; i++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto s = std::make_unique<netsocket>(0, '\n', netsocket::kindclient);
        s->handle = sv[0];
        s->connected = 1;
        set.add(s.get());
        members.push_back(std::move(s));
        others.push_back(sv[1]);
    }
    ASSERT_GT(members[511]->handle, 1023);
    rawsend(others[511], "in\n");
    rawsend(others[550], "beyond\n");
    ASSERT_EQ(set.wait(5, 0), 1);
    auto events = drain(set);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, members[511].get());
    EXPECT_EQ(events[0].second, socketset::eventinput);
    EXPECT_EQ(infdset(members[511]->handle, set.readset), 1);
    EXPECT_EQ(infdset(members[550]->handle, set.readset), 0);
    for (int fd : others)
        ::close(fd);
    for (auto& m : members)
        set.remove(m.get());
}
