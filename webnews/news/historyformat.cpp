/*
 * Turns history records into lines and back, and moves whole byte ranges at given offsets. Its
 * keyed hash serves both the file's sum and, through the index, the slot of each id. Records go
 * out through formathistoryline and come back through parsehistoryline, which checks each field as
 * it goes, so a damaged line is refused rather than half believed.
 */
#include "webnews/news/historyformat.h"

#include <cerrno>
#include <mutex>
#include <random>
#include <unistd.h>

namespace {

uint64_t rotl(uint64_t x, int b)
{
    // b must lie between 1 and 63, since a shift by 64 is undefined.
    return (x << b) | (x >> (64 - b));
}

bool parsenumber(const char* p, size_t n, uint64_t& out)
{
    // Ten digits are enough for 4294967295 and cannot overflow v; 4294967296 also has ten and is
    // refused by the range check below.
    if (n == 0 || n > 10)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(p[i] - '0');
    }
    if (v > UINT32_MAX)
        return false;
    out = v;
    return true;
}

bool positioned(int fd, char* p, size_t length, uint64_t offset, bool writing)
{
    while (length > 0) {
        ssize_t r = writing ? pwrite(fd, p, length, static_cast<off_t>(offset))
                            : pread(fd, p, length, static_cast<off_t>(offset));
        // A signal is retried and a short transfer goes on from where it stopped; a read that
        // returns 0 has met the end of the file and fails.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        length -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

} // namespace

uint64_t siphash(uint64_t k0, uint64_t k1, const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        // Assembled byte by byte, lowest first, so the hash does not depend on the machine's byte
        // order.
        for (int b = 0; b < 8; ++b)
            m |= static_cast<uint64_t>(p[i + b]) << (8 * b);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // The length goes in the top byte and the 0 to 7 leftover bytes below it: for n = 11, three
    // bytes and then 11 on top.
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t i = 0; i < n % 8; ++i)
        last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t historylinesum(uint64_t offset, const char* p, size_t n)
{
    // The offset serves as half of the key. The other half is fixed because sums are kept in the
    // header and compared in later runs.
    return siphash(0x5744686973746f72ull, offset, p, n);
}

uint64_t historyrandomword()
{
    static std::mutex m;
    static std::random_device device;
    // One device serves all threads, and concurrent calls on it need this lock.
    std::lock_guard<std::mutex> hold(m);
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

bool historyrecordable(const std::string& id)
{
    if (id.empty() || id.size() > 510)
        return false;
    // Unsigned, so bytes above 127 pass. Tab and newline must not, as they separate fields and
    // lines.
    for (unsigned char c : id)
        if (c <= 32 || c == 127)
            return false;
    return true;
}

std::string formathistoryline(const historyrecord& r)
{
    std::string out = r.id + '\t' + std::to_string(r.time);
    for (const auto& c : r.copies)
        out += '\t' + c.first + '\t' + std::to_string(c.second);
    return out + '\n';
}

bool parsehistoryline(const char* p, size_t n, historyrecord& r)
{
    // Callers reuse one record for many lines, so the copies of the last one must go. After a
    // false answer r may be partly filled.
    r.copies.clear();
    std::vector<std::pair<const char*, size_t>> fields;
    size_t start = 0;
    // Running to i == n closes the last field, which no tab follows.
    for (size_t i = 0; i <= n; ++i)
        if (i == n || p[i] == '\t') {
            fields.emplace_back(p + start, i - start);
            start = i + 1;
        }
    // Id and time, then pairs of folder and number: 2, 4, 6 fields and so on.
    if (fields.size() < 2 || fields.size() % 2 != 0)
        return false;
    r.id.assign(fields[0].first, fields[0].second);
    uint64_t v = 0;
    if (!historyrecordable(r.id) || !parsenumber(fields[1].first, fields[1].second, v))
        return false;
    r.time = static_cast<uint32_t>(v);
    for (size_t f = 2; f < fields.size(); f += 2) {
        if (fields[f].second == 0 || !parsenumber(fields[f + 1].first, fields[f + 1].second, v) || v == 0)
            return false;
        r.copies.emplace_back(std::string(fields[f].first, fields[f].second), static_cast<uint32_t>(v));
    }
    return true;
}

bool historypread(int fd, void* buffer, size_t length, uint64_t offset)
{
    return positioned(fd, static_cast<char*>(buffer), length, offset, false);
}

bool historypwrite(int fd, const void* buffer, size_t length, uint64_t offset)
{
    // The cast only suits the shared helper, which does not change the buffer when writing.
    return positioned(fd, static_cast<char*>(const_cast<void*>(buffer)), length, offset, true);
}
