// The netascii translation both ways: every row decoded in two pieces split
// at each byte, and encoded into blocks of every size, so a CR LF or CR NUL
// pair cut by a block's end comes out as a whole one does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webnews/tftp/netascii.h"

namespace {

using namespace std::string_literals;

struct row {
    std::string local;
    std::string wire;
};

// Each wire form is what the local text is sent as, and decodes back to it.
const std::vector<row> pairs = {
    {"", ""},
    {"plain", "plain"},
    {"a\nb\n", "a\r\nb\r\n"},
    {"\n\n", "\r\n\r\n"},
    {"a\rb", "a\r\0b"s},
    {"ends with cr\r", "ends with cr\r\0"s},
    {"dos line\r\n", "dos line\r\0\r\n"s},
    {"\r\r\n", "\r\0\r\0\r\n"s},
    {"nul\0inside"s, "nul\0inside"s},
};

// Wire forms a sender should not make, read as well as they can be.
const std::vector<row> received = {
    {"bare lf\n", "bare lf\n"},
    {"cr then x\rx", "cr then x\rx"},
    {"trailing cr\r", "trailing cr\r"},
    {"\r\n", "\r\r\n"},
};

std::string decodesplit(const std::string& wire, size_t at)
{
    netasciidecoder d;
    std::string out;
    d.decode(wire.data(), at, out);
    d.decode(wire.data() + at, wire.size() - at, out);
    d.finish(out);
    return out;
}

TEST(Netascii, DecodesSplitAtEveryByte)
{
    std::vector<row> rows = pairs;
    rows.insert(rows.end(), received.begin(), received.end());
    for (const row& r : rows) {
        for (size_t at = 0; at <= r.wire.size(); ++at) {
            SCOPED_TRACE(testing::PrintToString(r.wire) + " split at " + std::to_string(at));
            EXPECT_EQ(decodesplit(r.wire, at), r.local);
        }
    }
}

TEST(Netascii, EncodesIntoBlocksOfEverySize)
{
    for (const row& r : pairs) {
        for (size_t room = 1; room <= r.wire.size() + 1; ++room) {
            SCOPED_TRACE(testing::PrintToString(r.local) + " in blocks of " + std::to_string(room));
            // As the session does: each block filled from the rest of the file.
            netasciiencoder e;
            size_t taken = 0;
            std::string sent;
            for (int guard = 0; guard < 100; ++guard) {
                std::string block;
                e.encode(nullptr, 0, block, room);
                taken += e.encode(r.local.data() + taken, r.local.size() - taken, block, room);
                sent += block;
                if (block.size() < room)
                    break;
                ASSERT_EQ(block.size(), room);
            }
            EXPECT_EQ(sent, r.wire);
            EXPECT_EQ(taken, r.local.size());
            EXPECT_FALSE(e.pending());
        }
    }
}

} // namespace
