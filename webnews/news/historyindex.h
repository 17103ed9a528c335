// "history.idx": a hashed index of fixed slots {keyed hash of an id, offset
// of its latest line in history.dat + 1} behind a 64-byte header that
// states what history.dat holds: its length, a sum over its lines, the
// hash key and how many processes have the history open.
//
// A live index is read and written in place under the history's locks; one
// built aside (a compaction, a rebuild) is private to its builder: it grows
// early, keeps its slots in memory up to a bound and writes its lines in
// blocks, all made whole by flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webnews/news/historyformat.h"

struct historyheader {
    uint64_t slots = 0, used = 0, length = 0, sum = 0, k0 = 0, k1 = 0;
    uint32_t opened = 0; // processes that opened the history and did not close it
};

class historyindex {
public:
    static constexpr uint64_t firstslots = 1u << 14;

    int data = -1, index = -1; // history.dat, history.idx
    historyheader h;
    bool aside = false;
    std::string datapath, indexpath; // of one built aside

    historyindex() = default;
    ~historyindex() { close(); }
    historyindex(const historyindex&) = delete;
    historyindex& operator=(const historyindex&) = delete;

    void close();
    // Another index's files, flushed, become this one's.
    void take(historyindex& other);
    // Empty files under these names, with a new key.
    bool create(const std::string& datafile, const std::string& indexfile, uint64_t slots);
    bool open(const std::string& datafile, const std::string& indexfile);
    // A header that checks and fits the index file.
    bool readheader();
    bool writeheader();

    // The id's latest record and its slot (else the empty slot it would
    // take); false when the files do not hold together.
    bool lookup(const std::string& id, historyrecord& r, uint64_t& slot, bool& found);
    // Appends the record's line and points its slot at it.
    bool put(const historyrecord& r, uint64_t slot, bool found);
    // history.dat longer than the header says (an index older than the file
    // it indexes, or an append whose header a crash cut off): the whole
    // lines up to `size` are indexed, a cut last line is cut off. False when
    // they are not lines the history wrote.
    bool adopttail(uint64_t size);
    // The lines kept back written, the slots held in memory, and the header.
    bool flush();

private:
    std::string unwritten;          // aside: its last lines, not yet written
    std::vector<uint64_t> memslots; // aside: the slots, when they fit the bound

    uint64_t hashof(const std::string& id) const;
    bool readline(uint64_t offset, std::string& line);
    bool readslot(uint64_t i, uint64_t s[2]);
    bool writeslot(uint64_t i, const uint64_t s[2]);
    bool sizeindex(uint64_t n);
    bool grow(uint64_t n);
    // Points the slot at the line (without its newline) at the file's end.
    bool place(const std::string& id, uint64_t slot, bool found, uint64_t at, const char* p, size_t n);
    bool roomfor(const std::string& id, uint64_t& slot, bool& found);
};
