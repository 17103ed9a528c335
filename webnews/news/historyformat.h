// The lines of "history.dat": one a change of an id's copies, "id TAB time
// TAB folder TAB number ..." listing every copy the id then has (none once
// the last went) and when that was. An id's latest line holds; older ones
// wait for a compaction to drop them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// A copy of an article: (group folder, article number).
using historycopy = std::pair<std::string, uint32_t>;

struct historyrecord {
    std::string id;
    uint32_t time = 0;
    std::vector<historycopy> copies;
};

constexpr size_t historylinemax = 1u << 20;    // a longer line is not one the history wrote
constexpr size_t historyblockbytes = 1u << 20; // the files are read and written in blocks of this

// SipHash-2-4: with a secret key, chosen Message-IDs cannot pile into one
// probe chain.
uint64_t siphash(uint64_t k0, uint64_t k1, const void* data, size_t n);

// What a line (without its newline) adds to the file's sum: its text at its
// place, so a garbled, moved or lost line changes the sum.
uint64_t historylinesum(uint64_t offset, const char* p, size_t n);

// A key word for the hashes.
uint64_t historyrandomword();

// Ids the history can hold: 1 to 510 bytes, no blanks or control bytes.
bool historyrecordable(const std::string& id);

// The record's line, with its newline.
std::string formathistoryline(const historyrecord& r);

// One line without its newline; false when it is not one the history wrote.
bool parsehistoryline(const char* p, size_t n, historyrecord& r);

// All of `length` bytes at `offset`; false on an error or an early end.
bool historypread(int fd, void* buffer, size_t length, uint64_t offset);
bool historypwrite(int fd, const void* buffer, size_t length, uint64_t offset);

// Every whole line of [from, to) of fd with its offset, without its
// newline, read in blocks; false on a read error or a line cut at `to`.
template <class each>
bool scanhistorylines(int fd, uint64_t from, uint64_t to, each&& line)
{
    std::string block, carry;
    uint64_t pos = from;
    while (pos < to) {
        block.resize(static_cast<size_t>(to - pos < historyblockbytes ? to - pos : historyblockbytes));
        if (!historypread(fd, block.data(), block.size(), pos))
            return false;
        size_t start = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(block.data() + start, '\n', block.size() - start));
            if (!nl)
                break;
            size_t end = static_cast<size_t>(nl - block.data());
            if (carry.empty()) {
                line(pos + start, block.data() + start, end - start);
            } else {
                carry.append(block.data() + start, end - start);
                line(pos + start - (carry.size() - (end - start)), carry.data(), carry.size());
                carry.clear();
            }
            start = end + 1;
        }
        carry.append(block.data() + start, block.size() - start);
        if (carry.size() > historylinemax)
            return false;
        pos += block.size();
    }
    return carry.empty();
}
