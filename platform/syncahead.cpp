// One io_uring per thread, made at the thread's first sync and closed at its
// end; a thread where it cannot be made (an old kernel, a sandbox that
// refuses it) syncs the plain way from then on.
#include "platform/syncahead.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

class uring {
public:
    ~uring() { release(); }

    // The thread's ring, or null where there is none.
    static uring* mine()
    {
        thread_local uring ring;
        if (!ring.tried) {
            ring.tried = true;
            ring.setup();
        }
        return ring.fd >= 0 ? &ring : nullptr;
    }

    // Queues fsync(file) (fdatasync with dataonly) with its tag and hands it to the kernel.
    bool submit(int file, bool dataonly, uint64_t tag)
    {
        unsigned tail = *sqtail;
        if (tail - __atomic_load_n(sqhead, __ATOMIC_ACQUIRE) >= entries)
            return false;
        unsigned index = tail & *sqmask;
        io_uring_sqe* sqe = &sqes[index];
        std::memset(sqe, 0, sizeof *sqe);
        sqe->opcode = IORING_OP_FSYNC;
        sqe->fd = file;
        sqe->fsync_flags = dataonly ? IORING_FSYNC_DATASYNC : 0;
        sqe->user_data = tag;
        sqarray[index] = index;
        __atomic_store_n(sqtail, tail + 1, __ATOMIC_RELEASE);
        for (;;) {
            long n = syscall(__NR_io_uring_enter, fd, 1, 0, 0, nullptr, 0);
            if (n == 1)
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            // Not taken: withdrawn, the caller syncs it itself.
            __atomic_store_n(sqtail, tail, __ATOMIC_RELEASE);
            return false;
        }
    }

    // A tag for a new batch of syncs; completions of older ones that
    // still arrive carry theirs. Several objects of one thread may have
    // batches in flight: what one object's wait reaps for another batch is
    // kept here until that batch's own wait takes it.
    uint64_t nextbatch()
    {
        uint64_t b = ++batches;
        waiting[b] = {};
        return b;
    }
    // The batch is done (or given up): its late completions are dropped.
    void endbatch(uint64_t b) { waiting.erase(b); }

    struct tally {
        unsigned ended = 0;
        int firsterror = 0;
    };
    // Notes a completion for its batch; false when no object waits for it.
    bool note(uint64_t b, int result)
    {
        auto it = waiting.find(b);
        if (it == waiting.end())
            return false;
        it->second.ended++;
        if (result < 0 && it->second.firsterror == 0)
            it->second.firsterror = -result;
        return true;
    }
    // Takes what arrived so far for the batch.
    tally take(uint64_t b)
    {
        tally t;
        auto it = waiting.find(b);
        if (it != waiting.end()) {
            t = it->second;
            it->second = {};
        }
        return t;
    }

    // Waits for a completion and hands every one that has arrived to handle.
    template <class deliver>
    bool reap(deliver handle)
    {
        unsigned head = *cqhead;
        if (head == __atomic_load_n(cqtail, __ATOMIC_ACQUIRE)) {
            long n = syscall(__NR_io_uring_enter, fd, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
            if (n < 0 && errno != EINTR)
                return false;
        }
        unsigned tail = __atomic_load_n(cqtail, __ATOMIC_ACQUIRE);
        for (; head != tail; head++) {
            const io_uring_cqe& cqe = cqes[head & *cqmask];
            handle(cqe.user_data, cqe.res);
        }
        __atomic_store_n(cqhead, head, __ATOMIC_RELEASE);
        return true;
    }

private:
    void setup()
    {
        io_uring_params p;
        std::memset(&p, 0, sizeof p);
        long made = syscall(__NR_io_uring_setup, 8, &p);
        if (made < 0)
            return;
        int ringfd = static_cast<int>(made);
        sqsize = p.sq_off.array + p.sq_entries * sizeof(unsigned);
        cqsize = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
        bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
        if (single)
            sqsize = cqsize = sqsize > cqsize ? sqsize : cqsize;
        sqring = mmap(nullptr, sqsize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ringfd, IORING_OFF_SQ_RING);
        if (sqring != MAP_FAILED)
            cqring = single ? sqring
                            : mmap(nullptr, cqsize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ringfd,
                                   IORING_OFF_CQ_RING);
        sqessize = p.sq_entries * sizeof(io_uring_sqe);
        if (cqring != MAP_FAILED)
            sqes = static_cast<io_uring_sqe*>(mmap(nullptr, sqessize, PROT_READ | PROT_WRITE,
                                                   MAP_SHARED | MAP_POPULATE, ringfd, IORING_OFF_SQES));
        fd = ringfd;
        if (sqes == MAP_FAILED) {
            release();
            return;
        }
        char* sq = static_cast<char*>(sqring);
        char* cq = static_cast<char*>(cqring);
        sqhead = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
        sqtail = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
        sqmask = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
        sqarray = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
        cqhead = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
        cqtail = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
        cqmask = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
        cqes = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
        entries = p.sq_entries;
    }

    void release()
    {
        if (sqes != MAP_FAILED)
            munmap(sqes, sqessize);
        if (cqring != MAP_FAILED && cqring != sqring)
            munmap(cqring, cqsize);
        if (sqring != MAP_FAILED)
            munmap(sqring, sqsize);
        if (fd >= 0)
            close(fd);
        fd = -1;
        sqring = cqring = MAP_FAILED;
        sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
    }

    bool tried = false;
    uint64_t batches = 0;
    std::unordered_map<uint64_t, tally> waiting;
    int fd = -1;
    unsigned entries = 0;
    void* sqring = MAP_FAILED;
    void* cqring = MAP_FAILED;
    io_uring_sqe* sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
    size_t sqsize = 0, cqsize = 0, sqessize = 0;
    unsigned *sqhead = nullptr, *sqtail = nullptr, *sqmask = nullptr, *sqarray = nullptr;
    unsigned *cqhead = nullptr, *cqtail = nullptr, *cqmask = nullptr;
    io_uring_cqe* cqes = nullptr;
};

} // namespace

syncahead::~syncahead()
{
    if (running > 0 || count > 0)
        wait();
}

void syncahead::start(int fd, bool dataonly)
{
    if (count == most) {
        // More than planned for: this one runs now.
        if ((dataonly ? fdatasync(fd) : fsync(fd)) != 0 && firsterror == 0)
            firsterror = errno;
        return;
    }
    size_t slot = count++;
    fds[slot] = fd;
    dataonlys[slot] = dataonly;
    inkernel[slot] = false;
    uring* ring = uring::mine();
    if (!ring)
        return;
    if (slot == 0)
        batch = ring->nextbatch();
    if (ring->submit(fd, dataonly, batch * most + slot)) {
        inkernel[slot] = true;
        running++;
    }
}

bool syncahead::wait()
{
    // Those the kernel did not take run here meanwhile.
    for (size_t i = 0; i < count; i++)
        if (!inkernel[i] && plainsync(i) != 0 && firsterror == 0)
            firsterror = errno;
    uring* ring = count > 0 ? uring::mine() : nullptr;
    while (running > 0) {
        // Ours may have been reaped by another object's wait on this thread.
        uring::tally t = ring->take(batch);
        running -= t.ended < running ? t.ended : running;
        if (t.firsterror != 0 && firsterror == 0)
            firsterror = t.firsterror;
        if (running == 0)
            break;
        bool ok = ring->reap([ring](uint64_t tag, int result) { ring->note(tag / most, result); });
        if (!ok) {
            // The ring failed with syncs in it: the answer comes from
            // syncing them here, and their late completions are ignored.
            for (size_t i = 0; i < count; i++)
                if (inkernel[i] && plainsync(i) != 0 && firsterror == 0)
                    firsterror = errno;
            break;
        }
    }
    if (ring)
        ring->endbatch(batch);
    int error = firsterror;
    count = running = 0;
    firsterror = 0;
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

int syncahead::plainsync(size_t slot)
{
    return dataonlys[slot] ? fdatasync(fds[slot]) : fsync(fds[slot]);
}
