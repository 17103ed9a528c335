#include "core/socketset.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/monotonic.h"
#include "core/netsocket.h"
#include "core/threadbase.h"

int infdset(int handle, const fdarray& array)
{
    for (int i = 0; i < array.count; i++)
        if (array.handles[i] == handle)
            return 1;
    return 0;
}

namespace {

void addhandle(fdarray& array, int handle)
{
    if (array.count < fdarray::capacity)
        array.handles[array.count++] = handle;
}

} // namespace

setwaker::setwaker() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

setwaker::~setwaker()
{
    if (fd != -1)
        ::close(fd);
}

void setwaker::wake()
{
    {
        std::lock_guard<std::mutex> hold(guard);
        all = true;
    }
    uint64_t one = 1;
    if (fd != -1 && ::write(fd, &one, sizeof one) < 0) {
        // Full counter: a wake-up is pending anyway.
    }
}

void setwaker::wake(const netsocket* member)
{
    {
        std::lock_guard<std::mutex> hold(guard);
        // A long list is no cheaper than looking at every member.
        if (freed.size() < 4096)
            freed.push_back(member);
        else
            all = true;
    }
    uint64_t one = 1;
    if (fd != -1 && ::write(fd, &one, sizeof one) < 0) {
        // Full counter: a wake-up is pending anyway.
    }
}

bool setwaker::takefreed(std::vector<const netsocket*>& out)
{
    std::lock_guard<std::mutex> hold(guard);
    out.swap(freed);
    freed.clear();
    bool some = !all;
    all = false;
    return some;
}

void setwaker::drain()
{
    uint64_t count;
    if (fd != -1 && ::read(fd, &count, sizeof count) < 0) {
        // Nothing was pending.
    }
}

socketset::socketset() = default;

socketset::~socketset()
{
    std::lock_guard<std::recursive_mutex> hold(guard);
    for (netsocket* s : list)
        if (s && s->kind == netsocket::kindaccepted)
            delete s;
    list.clear();
    where.clear();
    parked.clear();
}

void socketset::place(size_t index, netsocket* s)
{
    list[index] = s;
    if (s)
        where[s] = index;
}

void socketset::compact()
{
    if (removed == 0)
        return;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); i++) {
        if (!list[i])
            continue;
        parked[kept] = parked[i];
        place(kept++, list[i]);
    }
    list.resize(kept);
    parked.resize(kept);
    removed = 0;
}

bool socketset::parkedat(size_t index)
{
    if (parked[index] == 1 && !sweep)
        return true;
    parked[index] = (list[index]->flags & netsocket::busyflag) != 0;
    return parked[index];
}

void socketset::add(netsocket* socket)
{
    if (!socket)
        return;
    std::lock_guard<std::recursive_mutex> hold(guard);
    if (where.emplace(socket, list.size()).second) {
        list.push_back(socket);
        parked.push_back(0);
    }
}

void socketset::remove(netsocket* socket)
{
    std::lock_guard<std::recursive_mutex> hold(guard);
    auto found = where.find(socket);
    if (found == where.end())
        return;
    // Its place stays empty until the next wait: the members behind it keep
    // theirs, and the scan goes on where it would have.
    list[found->second] = nullptr;
    parked[found->second] = 0;
    where.erase(found);
    removed++;
}

size_t socketset::size() const
{
    std::lock_guard<std::recursive_mutex> hold(guard);
    return list.size() - removed;
}

bool socketset::contains(const netsocket* socket) const
{
    std::lock_guard<std::recursive_mutex> hold(guard);
    return where.count(socket) != 0;
}

std::vector<netsocket*> socketset::members() const
{
    std::lock_guard<std::recursive_mutex> hold(guard);
    std::vector<netsocket*> out;
    out.reserve(list.size() - removed);
    for (netsocket* s : list)
        if (s)
            out.push_back(s);
    return out;
}

int socketset::wait(int seconds, int microseconds)
{
    std::vector<pollfd> polled;
    bool ready = false;
    {
        std::lock_guard<std::recursive_mutex> hold(guard);
        readset.count = 0;
        writeset.count = 0;
        exceptset.count = 0;
        int64_t now = monotonicms();
        if (now - lastsweep >= 1000)
            sweep = true;
        compact();
        for (size_t i = 0; i < list.size(); i++) {
            if (parkedat(i))
                continue;
            netsocket* s = list[i];
            if (s->handle != -1 && polled.size() < static_cast<size_t>(fdarray::capacity))
                polled.push_back(pollfd{s->handle, POLLIN | POLLPRI, 0});
            if (s->haspendingline() || (s->kind == netsocket::kindaccepted && !s->connected))
                ready = true;
        }
        position = 0;
        acceptedinscan = 0;
        acceptsreported = false;
        closedinscan = 0;
    }
    if (waker->handle() != -1)
        polled.push_back(pollfd{waker->handle(), POLLIN, 0});
    if (ready) {
        seconds = 0;
        microseconds = 0;
    }
    if (polled.empty()) {
        if (!ready) {
            if (seconds < 0)
                threadbase::sleepseconds(1);
            else
                threadbase::sleepmilliseconds(static_cast<unsigned>(seconds) * 1000 +
                                              static_cast<unsigned>(std::max(microseconds, 0)) / 1000);
        }
        return ready ? 1 : 0;
    }
    int ms = -1;
    if (seconds >= 0)
        ms = seconds * 1000 + (std::max(microseconds, 0) + 999) / 1000;
    else if (polled.size() == 1 && polled[0].fd == waker->handle())
        ms = 1000; // nothing of its own to wait on: a second, as without the waker
    // The list is not locked while poll waits: other threads may add members.
    int r = ::poll(polled.data(), polled.size(), ms);
    if (r < 0 && errno == EINTR)
        return 0;
    if (r > 0) {
        std::lock_guard<std::recursive_mutex> hold(guard);
        for (const pollfd& p : polled) {
            if (p.fd == waker->handle()) {
                if (p.revents) {
                    waker->drain();
                    unpark();
                }
                continue;
            }
            // Readable covers data, an orderly close and a reset, as select does;
            // urgent data and a descriptor that is no longer open are errors.
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                addhandle(readset, p.fd);
            if (p.revents & (POLLPRI | POLLNVAL))
                addhandle(exceptset, p.fd);
        }
    }
    if (r == 0)
        return ready ? 1 : 0;
    return 1;
}

void socketset::unpark()
{
    std::vector<const netsocket*> freed;
    if (!waker->takefreed(freed)) {
        sweep = true;
        return;
    }
    // Only addresses are looked up: a member gone meanwhile is simply not found.
    for (const netsocket* m : freed) {
        auto found = where.find(m);
        if (found != where.end() && parked[found->second] == 1)
            parked[found->second] = 2;
    }
}

netsocket* socketset::nextready(int& event)
{
    std::lock_guard<std::recursive_mutex> hold(guard);
    while (position < list.size()) {
        // A place left by a member removed since the wait.
        if (!list[position]) {
            position++;
            continue;
        }
        // A busy member belongs to its session thread, which may be changing
        // its handle and pending bytes right now: not even looked at.
        bool waspassed = parked[position] != 0;
        if (parkedat(position)) {
            position++;
            continue;
        }
        netsocket* s = list[position++];
        // Let go since the wait began, so not polled: a peek tells.
        bool unpolled = waspassed && s->kind == netsocket::kindaccepted && !(s->flags & netsocket::datagramflag);
        int handle = s->handle;
        int code = eventnone;
        if (s->kind == netsocket::kindaccepted && !s->connected) {
            code = eventclosed;
        } else if (handle != -1 && (unpolled || infdset(handle, readset))) {
            if (s->kind == netsocket::kindlistening) {
                // Readiness was seen at the wait; a peer that has gone since
                // must not block the scan in accept.
                auto* l = static_cast<listensocket*>(s);
                pollfd p{handle, POLLIN, 0};
                if (!l->nowait && ::poll(&p, 1, 0) <= 0) {
                    if (acceptedinscan == 0 || acceptsreported)
                        continue;
                    acceptsreported = true;
                    event = eventacceptsdone;
                    return s;
                }
                netsocket* accepted = l->accept();
                if (!accepted)
                    continue;
                // New, so not a member yet.
                where[accepted] = list.size();
                list.push_back(accepted);
                parked.push_back(0);
                // A burst of connections is taken in this one scan, not one
                // per wait: the next call looks at the listening socket again.
                if (++acceptedinscan < maxacceptsperscan)
                    position--;
                event = eventaccepted;
                return accepted;
            }
            if (s->pendingcount() > 0) {
                code = eventinput;
            } else {
                char c;
                ssize_t r = ::recv(handle, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                code = r > 0 ? eventinput : eventclosed;
            }
        } else if (handle != -1 && infdset(handle, exceptset)) {
            code = eventerror;
        } else if (s->pendingcount() > 0) {
            code = eventinput;
        }
        if (code == eventnone)
            continue;
        if (code == eventclosed && ++closedinscan > maxclosedperscan) {
            // The rest at the next wait, which comes back at once.
            position--;
            event = eventnone;
            return nullptr;
        }
        if (code == eventclosed || code == eventerror) {
            // The last member takes its place and is looked at next: a
            // thousand connections ending at once cost no shifting.
            position--;
            where.erase(s);
            if (position + 1 < list.size())
                place(position, list.back());
            parked[position] = parked.back();
            list.pop_back();
            parked.pop_back();
            s->close();
        }
        event = code;
        return s;
    }
    // Every member was looked at: those still busy stay passed over.
    if (sweep) {
        sweep = false;
        lastsweep = monotonicms();
    }
    event = eventnone;
    return nullptr;
}
