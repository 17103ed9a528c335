// socketset: the sockets a listener watches (its listening socket and its
// sessions), at most 512 of them waited on at once, reported one event at a
// time. Waits with poll(2), so descriptors above 1023 are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class netsocket;

// Ends a set's wait from another thread: a member's connection has ended
// where the set's thread cannot see it (an event loop, a session thread), so
// its place is given back at once. Shared, so that a thread that has just let
// go of a member may still wake a set that is being destroyed.
class setwaker {
public:
    setwaker();
    ~setwaker();
    setwaker(const setwaker&) = delete;
    setwaker& operator=(const setwaker&) = delete;
    // Something changed: the set looks at every member.
    void wake();
    // `member` stopped being busy (called after its flag is cleared; only
    // the address is kept, as the member may be gone by then): the set
    // looks at it again.
    void wake(const netsocket* member);
    // The descriptor wait polls; drain clears it.
    int handle() const { return fd; }
    void drain();
    // The members named since the last call; false when the set must look
    // at all of them.
    bool takefreed(std::vector<const netsocket*>& out);

private:
    int fd;
    std::mutex guard;
    std::vector<const netsocket*> freed;
    bool all = false;
};

// A count followed by up to 512 socket handles.
struct fdarray {
    static constexpr int capacity = 512;
    int count = 0;
    int handles[capacity];
};

// 1 when `handle` is in the array.
int infdset(int handle, const fdarray& array);

class socketset {
public:
    // Event codes answered by nextready.
    enum { eventnone = 0, eventinput = 1, eventaccepted = 2, eventclosed = 3, eventerror = 4, eventacceptsdone = 5 };

    socketset();
    // Deletes the accepted sockets (kind 2) still held; never listening or
    // client sockets.
    ~socketset();
    socketset(const socketset&) = delete;
    socketset& operator=(const socketset&) = delete;

    // Appends unless already a member; null is ignored. Safe from any thread.
    void add(netsocket* socket);
    // Removes the member if present; the scan position stays on the member
    // that would have been visited next. Safe from any thread.
    void remove(netsocket* socket);

    // Waits for the members that are not busy and have a handle (the first
    // 512 of them), and for the waker. A member found busy is not looked at
    // again until the waker names it (or fires unnamed, or a second has
    // passed): whoever lets a member go on another thread wakes the set
    // afterwards, so thousands of sessions owned elsewhere cost a wait or an
    // accept nothing. A member whose pending bytes hold its terminator byte,
    // or an accepted one that has ended (not connected, not busy), counts as
    // ready and makes the wait 0. Negative seconds wait for ever.
    // Without any handle to wait on, sleeps the timeout (not when something
    // counted as ready; a negative timeout then sleeps 1 second). Answers 1
    // when something may be ready (or poll failed), 0 on timeout or
    // interruption. Puts the scan position on the first member.
    int wait(int seconds, int microseconds);

    // The next member with an event from the scan position on, with its
    // event code; null and eventnone at the end of the scan. Busy members
    // are passed over.
    //   eventclosed (3): an accepted socket neither connected nor busy, or a
    //     readable one whose peek finds no byte;
    //   eventaccepted (2): a readable listening socket accepted a connection;
    //     the new object was appended to the set and is answered (the
    //     next call tries the listening socket again, up to 64 a scan);
    //   eventinput (1): readable with a byte to peek, or pending input;
    //   eventerror (4): poll reported an error or urgent data;
    //   eventacceptsdone (5): the listening socket, once it has no more
    //     connections waiting after this scan accepted some (their sessions
    //     can get going before the rest of the scan).
    // For events 3 and 4 the member was removed and closed (close()); the
    // caller reaps it.
    netsocket* nextready(int& event);

    // Number of members.
    size_t size() const;
    // True when `socket` is a member.
    bool contains(const netsocket* socket) const;
    // Copies of the member pointers (for listeners that walk their sessions).
    std::vector<netsocket*> members() const;

    fdarray readset;
    fdarray writeset;
    fdarray exceptset;
    const std::shared_ptr<setwaker> waker = std::make_shared<setwaker>();

private:
    mutable std::recursive_mutex guard;
    std::vector<netsocket*> list;
    // Each member's place in `list`, so that a member named by address (a
    // waker's, a remove) is found without a walk.
    std::unordered_map<const netsocket*, size_t> where;
    // Puts `s` (or an empty place) at `index` of the list and of `where`.
    void place(size_t index, netsocket* s);
    // Places emptied by remove (null in `list`) until the next wait closes
    // them up.
    size_t removed = 0;
    void compact();
    // Per member: 0 looked at, 1 found busy (passed over unpeeked), 2 let
    // go since the wait polled (looked at and peeked).
    std::vector<char> parked;
    bool sweep = true;        // the next pass looks at every member
    int64_t lastsweep = 0;
    bool parkedat(size_t index);
    // After the waker fired: the members named as let go are looked at again
    // (all of them when the waker could not say which).
    void unpark();
    size_t position = 0;
    // Connections accepted since the last wait; a scan takes at most
    // maxacceptsperscan before it looks at the other members.
    static constexpr int maxacceptsperscan = 64;
    int acceptedinscan = 0;
    bool acceptsreported = false;
    // Ended members reported in one scan: a thousand connections ending at
    // once do not hold up the next accept.
    static constexpr int maxclosedperscan = 256;
    int closedinscan = 0;
};
