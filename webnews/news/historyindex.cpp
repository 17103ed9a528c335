/*
 * Keeps an open-addressed hash table over the lines of the data file: a slot pairs an id's keyed
 * hash with the place of its latest line, while the text stays in the data file. A change is a
 * lookup followed by put with the slot it answered, which appends the line, points the slot at it
 * and moves the header's length past it. Lines found beyond that length are indexed by adopttail.
 * An index built aside gathers lines, and slots if they fit, in memory until flush; take then
 * hands its files to the live one.
 */
#include "webnews/news/historyindex.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char magic[8] = {'W', 'D', 'H', 'I', 'S', 'T', '2', '\n'};
constexpr uint64_t headerbytes = 64;
constexpr uint64_t slotbytes = 16; // keyed hash (0: empty), offset + 1
// An index built aside keeps its slots in memory up to this many (32 MB);
// a bigger one is built in its file.
constexpr uint64_t memslotsmax = 1u << 21;

} // namespace

void historyindex::close()
{
    if (data >= 0)
        ::close(data);
    if (index >= 0)
        ::close(index);
    // Reset so that a second close does nothing.
    data = index = -1;
}

// The other index must be flushed first, as its slots in memory are dropped here. Its paths stay
// with it.
void historyindex::take(historyindex& other)
{
    close();
    std::swap(data, other.data);
    std::swap(index, other.index);
    h = other.h;
    aside = false;
    std::vector<uint64_t>().swap(other.memslots);
}

bool historyindex::create(const std::string& datafile, const std::string& indexfile, uint64_t slots)
{
    close();
    // Kept before anything can fail, so the caller can still remove files left half made.
    datapath = datafile;
    indexpath = indexfile;
    data = ::open(datapath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    index = ::open(indexpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    h = historyheader();
    h.k0 = historyrandomword();
    h.k1 = historyrandomword();
    return data >= 0 && index >= 0 && sizeindex(slots) && writeheader();
}

bool historyindex::open(const std::string& datafile, const std::string& indexfile)
{
    close();
    data = ::open(datafile.c_str(), O_RDWR | O_CLOEXEC);
    index = ::open(indexfile.c_str(), O_RDWR | O_CLOEXEC);
    return data >= 0 && index >= 0;
}

bool historyindex::readheader()
{
    unsigned char b[headerbytes];
    struct stat st;
    if (index < 0 || !historypread(index, b, sizeof b, 0) || fstat(index, &st) != 0 ||
        std::memcmp(b, magic, sizeof magic) != 0)
        return false;
    // The check covers the 60 bytes before it, under zero keys because the real ones lie inside
    // those bytes.
    uint32_t check = 0;
    std::memcpy(&check, b + 60, 4);
    if (check != static_cast<uint32_t>(siphash(0, 0, b, 60)))
        return false;
    historyheader n;
    std::memcpy(&n.slots, b + 8, 8);
    std::memcpy(&n.used, b + 16, 8);
    std::memcpy(&n.length, b + 24, 8);
    std::memcpy(&n.sum, b + 32, 8);
    std::memcpy(&n.k0, b + 40, 8);
    std::memcpy(&n.k1, b + 48, 8);
    std::memcpy(&n.opened, b + 56, 4);
    // Lookup masks with slots - 1, so only a power of two will do. The file size must fit too:
    // 65536 slots need 64 + 65536 * 16 = 1048640 bytes.
    if (n.slots < firstslots || (n.slots & (n.slots - 1)) != 0 || n.used > n.slots ||
        static_cast<uint64_t>(st.st_size) != headerbytes + n.slots * slotbytes)
        return false;
    // Assigned only after every check, so a failed read leaves the former header in place.
    h = n;
    return true;
}

bool historyindex::writeheader()
{
    unsigned char b[headerbytes];
    std::memcpy(b, magic, sizeof magic);
    std::memcpy(b + 8, &h.slots, 8);
    std::memcpy(b + 16, &h.used, 8);
    std::memcpy(b + 24, &h.length, 8);
    std::memcpy(b + 32, &h.sum, 8);
    std::memcpy(b + 40, &h.k0, 8);
    std::memcpy(b + 48, &h.k1, 8);
    std::memcpy(b + 56, &h.opened, 4);
    uint32_t check = static_cast<uint32_t>(siphash(0, 0, b, 60));
    std::memcpy(b + 60, &check, 4);
    return historypwrite(index, b, sizeof b, 0);
}

uint64_t historyindex::hashof(const std::string& id) const
{
    uint64_t v = siphash(h.k0, h.k1, id.data(), id.size());
    // 0 marks an empty slot, so a hash of 0 becomes 1. Sharing 1 with another id does no harm, as
    // lookup compares the ids themselves.
    return v ? v : 1;
}

// False means the files do not hold together or the table is full, not that the id is absent: that
// is true with found false, and slot is then where the id belongs. r is the id's record only when
// found is true.
bool historyindex::lookup(const std::string& id, historyrecord& r, uint64_t& slot, bool& found)
{
    r.copies.clear();
    found = false;
    uint64_t v = hashof(id);
    uint64_t mask = h.slots - 1;
    std::string line;
    // Probing wraps round: with 8 slots, a hash of 14 tries 6, 7, 0, 1. The first empty slot ends
    // the chain, which holds because slots are not emptied one by one.
    for (uint64_t i = v & mask, probes = 0; probes < h.slots; i = (i + 1) & mask, ++probes) {
        uint64_t s[2];
        if (!readslot(i, s))
            return false;
        if (s[0] == 0) {
            slot = i;
            return true;
        }
        if (s[0] != v)
            continue;
        // A slot keeps offset + 1, so 0 is no valid place, and one at or past the length points to
        // a line the header does not cover.
        if (s[1] == 0 || s[1] - 1 >= h.length || !readline(s[1] - 1, line) ||
            !parsehistoryline(line.data(), line.size(), r))
            return false;
        if (r.id == id) {
            slot = i;
            found = true;
            return true;
        }
    }
    return false;
}

// A new id's slot found in a table with room for it: a live index grows
// here only when compaction fell far behind, one built aside at half load.
bool historyindex::roomfor(const std::string& id, uint64_t& slot, bool& found)
{
    // With 1024 slots and a new id, one built aside may reach 512 used and a live one 921. An id
    // already there takes no new slot.
    if (found || (aside ? (h.used + 1) * 2 <= h.slots : (h.used + 1) * 10 <= h.slots * 9))
        return true;
    historyrecord ignored;
    // Growing moves the ids, so the slot found before is void and must be looked up again.
    return grow(h.slots * 2) && lookup(id, ignored, slot, found);
}

bool historyindex::place(const std::string& id, uint64_t slot, bool found, uint64_t at, const char* p, size_t n)
{
    uint64_t s[2] = {hashof(id), at + 1};
    if (!writeslot(slot, s))
        return false;
    // The 1 is the newline, which n leaves out. The sum keeps the lines this one replaces, as they
    // are still in the file.
    h.length = at + n + 1;
    h.sum += historylinesum(at, p, n);
    if (!found)
        ++h.used;
    return true;
}

bool historyindex::put(const historyrecord& r, uint64_t slot, bool found)
{
    if (!roomfor(r.id, slot, found))
        return false;
    std::string line = formathistoryline(r);
    uint64_t at = h.length;
    // Built aside, the lines are written in blocks and the header once at
    // the end (flush).
    if (aside)
        unwritten += line;
    else if (!historypwrite(data, line.data(), line.size(), at))
        return false;
    // The line is in place before its slot and the header, so a stop right after writing it leaves
    // it beyond the length, where adopttail finds it.
    if (!place(r.id, slot, found, at, line.data(), line.size() - 1))
        return false;
    if (aside)
        return unwritten.size() < historyblockbytes || flush();
    return writeheader();
}

bool historyindex::adopttail(uint64_t size)
{
    bool ok = true;
    historyrecord r, old;
    bool scanned = scanhistorylines(data, h.length, size, [&](uint64_t at, const char* p, size_t n) {
        uint64_t slot = 0;
        bool found = false;
        // Each placed line moves the length to where the next must start, so after one failure no
        // later line is taken in.
        ok = ok && at == h.length && parsehistoryline(p, n, r) && lookup(r.id, old, slot, found) &&
             roomfor(r.id, slot, found) && place(r.id, slot, found, at, p, n);
    });
    if (!ok)
        return false;
    if (!scanned) {
        // Only a cut line may be left: no newline in what remains.
        uint64_t rest = size - h.length;
        std::string tail(static_cast<size_t>(std::min<uint64_t>(rest, historylinemax)), '\0');
        if (rest > historylinemax || !historypread(data, tail.data(), tail.size(), h.length) ||
            tail.find('\n') != std::string::npos)
            return false;
    }
    // The cut piece is removed so that the file ends at the length again, where the next line is
    // appended.
    if (size > h.length && ftruncate(data, static_cast<off_t>(h.length)) != 0)
        return false;
    return writeheader();
}

bool historyindex::flush()
{
    // The length already counts the lines waiting: at length 5000 with 1200 bytes unwritten, they
    // go to 3800.
    uint64_t at = h.length - unwritten.size();
    if (!unwritten.empty() && !historypwrite(data, unwritten.data(), unwritten.size(), at))
        return false;
    unwritten.clear();
    if (!memslots.empty() && !historypwrite(index, memslots.data(), memslots.size() * 8, headerbytes))
        return false;
    return writeheader();
}

bool historyindex::readline(uint64_t offset, std::string& line)
{
    // The wanted line may still be waiting in memory, and the reads below see only the file.
    if (!unwritten.empty() && !flush())
        return false;
    line.clear();
    char buffer[1024];
    while (line.size() < historylinemax && offset < h.length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, h.length - offset));
        if (!historypread(data, buffer, want, offset))
            return false;
        const char* nl = static_cast<const char*>(std::memchr(buffer, '\n', want));
        if (nl) {
            line.append(buffer, static_cast<size_t>(nl - buffer));
            return true;
        }
        line.append(buffer, want);
        offset += want;
    }
    // No newline before the length or the longest line allowed, so the offset is not that of a
    // whole line.
    return false;
}

bool historyindex::readslot(uint64_t i, uint64_t s[2])
{
    if (!memslots.empty()) {
        s[0] = memslots[2 * i];
        s[1] = memslots[2 * i + 1];
        return true;
    }
    return historypread(index, s, 2 * sizeof(uint64_t), headerbytes + i * slotbytes);
}

bool historyindex::writeslot(uint64_t i, const uint64_t s[2])
{
    if (!memslots.empty()) {
        memslots[2 * i] = s[0];
        memslots[2 * i + 1] = s[1];
        return true;
    }
    return historypwrite(index, s, 2 * sizeof(uint64_t), headerbytes + i * slotbytes);
}

// n must be a nonzero power of two. The lines, their length and their sum are left alone; only the
// table is emptied.
bool historyindex::sizeindex(uint64_t n)
{
    while (n < firstslots)
        n *= 2;
    // Cutting to nothing first makes the whole file read as zeros, which are empty slots. The
    // header is zeros too until it is written again, and readheader refuses it meanwhile.
    if (ftruncate(index, 0) != 0 || ftruncate(index, static_cast<off_t>(headerbytes + n * slotbytes)) != 0)
        return false;
    std::vector<uint64_t>().swap(memslots);
    // aside must therefore be set before create is called.
    if (aside && n <= memslotsmax)
        memslots.assign(2 * n, 0);
    h.slots = n;
    h.used = 0;
    return true;
}

// A table of n slots from the lines: the latest line of an id wins.
bool historyindex::grow(uint64_t n)
{
    // The lines are read back from the file, so those waiting in memory must be written first.
    if (!flush() || !sizeindex(n))
        return false;
    bool ok = true;
    historyrecord r, old;
    bool scanned = scanhistorylines(data, 0, h.length, [&](uint64_t at, const char* p, size_t length) {
        uint64_t slot = 0;
        bool found = false;
        if (!ok || !parsehistoryline(p, length, r))
            return;
        if (!lookup(r.id, old, slot, found)) {
            ok = false;
            return;
        }
        // Written without place, which would count the line into the length and sum a second time.
        // Lines come in file order, so a later one overwrites the slot of its id.
        uint64_t s[2] = {hashof(r.id), at + 1};
        ok = writeslot(slot, s);
        if (!found)
            ++h.used;
    });
    return ok && scanned && writeheader();
}
