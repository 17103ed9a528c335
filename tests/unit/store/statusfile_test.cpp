/*
 * Checks the text status file that mailstore keeps for a message, through the store calls and
 * through the header parser and formatter on their own. The store tests share one cycle: create,
 * write the header and close to get a .ctl file, then reopen it to read or change it. Bytes on
 * disk are compared only after close.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/mailstore.h"
#include "store/statusheader.h"
#include "store/storetestdir.h"

namespace {

TEST(statusfile, goldenheaderandinplaceflagword)
{
    storetestdir t;
    mailstore store;
    std::string base = t.sub("0000000007");
    storefile* f = store.createstatus(base.c_str());
    EXPECT_EQ(store.writestatusheader(f, 3, 999, 12, 7, "abc@host"), 1);
    EXPECT_EQ(store.close(f), 1);
    EXPECT_FALSE(exists(base + ".tmp"));
    // Numbers are zero-padded to ten digits, so a new flag word has the same width as the old one
    // and nothing after it moves.
    const std::string golden = "0000000003:0000000999:0000000012:0000000007:<abc@host>\r\n";
    EXPECT_EQ(readfile(base + ".ctl"), golden);

    f = store.openstatus(base.c_str(), 0);
    uint32_t flags = 0, arrival = 0, size = 0, uid = 0;
    refstring id;
    EXPECT_EQ(store.readstatusheader(f, flags, arrival, size, uid, id), 1);
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(arrival, 999u);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(uid, 7u);
    EXPECT_STREQ(id.c_str(), "abc@host");
    EXPECT_EQ(store.setstatusword(f, 0x10), 1);
    EXPECT_EQ(store.close(f), 1);
    // 0x10 is 16 in decimal. substr(10) starts at the first colon, so everything behind the flags
    // must be unchanged.
    EXPECT_EQ(readfile(base + ".ctl"), "0000000016" + golden.substr(10));
}

TEST(statusfile, peruserseenlines)
{
    storetestdir t;
    mailstore store;
    std::string base = t.sub("0000000001");
    storefile* f = store.createstatus(base.c_str());
    store.writestatusheader(f, 1, 1, 1, 1, "m");
    store.close(f);
    f = store.openstatus(base.c_str(), 0);
    EXPECT_EQ(store.userseen(f, "alice"), 0);
    EXPECT_EQ(store.adduserflags(f, "alice"), 1);
    // A second add for the same user appends another line instead of merging with the first.
    EXPECT_EQ(store.adduserflags(f, "alice"), 1);
    // The name matches in any case. The 2 is the number stored in the line, not a count of lines:
    // bob gets 2 from a single line below.
    EXPECT_EQ(store.userseen(f, "ALICE"), 2);
    EXPECT_EQ(store.userseen(f, "bob"), 0);
    store.close(f);
    EXPECT_EQ(readfile(base + ".ctl"),
              "0000000001:0000000001:0000000001:0000000001:<m>\r\n0000000002:alice\r\n0000000002:alice\r\n");

    // Unseen again for alice only: both of her lines go, bob's stays.
    f = store.openstatus(base.c_str(), 0);
    EXPECT_EQ(store.adduserflags(f, "bob"), 1);
    EXPECT_EQ(store.removeuserflags(f, "Alice"), 1);
    EXPECT_EQ(store.userseen(f, "alice"), 0);
    EXPECT_EQ(store.userseen(f, "bob"), 2);
    // Removing a user who has no line still succeeds and leaves the others alone.
    EXPECT_EQ(store.removeuserflags(f, "carol"), 1);
    EXPECT_EQ(store.close(f), 1);
    EXPECT_EQ(readfile(base + ".ctl"), "0000000001:0000000001:0000000001:0000000001:<m>\r\n0000000002:bob\r\n");
}

TEST(statusfile, headerparsing)
{
    struct row {
        const char* line;
        int numbers;
        uint32_t flags, arrival, size, uid;
        std::string id;
    } rows[] = {
        {"0000000001:0000000002:0000000003:0000000004:<x>", 4, 1, 2, 3, 4, "x"},
        {"5:6", 2, 5, 6, 77, 77, ""}, // absent numbers untouched
        {"0000000001:0000000002:0000000003:0000000004:<a\r\n", 4, 1, 2, 3, 4, "a"},
        {"junk", 0, 77, 77, 77, 77, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        statusheader h;
        // 77 marks fields the parser did not write: "5:6" returns 2, sets flags and arrival, and
        // leaves size and uid at 77.
        h.flags = h.arrival = h.size = h.uid = 77;
        EXPECT_EQ(parsestatusheader(r.line, h), r.numbers);
        EXPECT_EQ(h.flags, r.flags);
        EXPECT_EQ(h.arrival, r.arrival);
        EXPECT_EQ(h.size, r.size);
        EXPECT_EQ(h.uid, r.uid);
        EXPECT_EQ(std::string(h.messageid.c_str()), r.id);
    }
    std::string longid(600, 'i');
    statusheader h;
    parsestatusheader(("1:2:3:4:<" + longid + ">").c_str(), h);
    // The 600-character id is cut to 510.
    EXPECT_EQ(h.messageid.length(), 510u);
    // An id cannot add lines to the file.
    h.messageid = "a\r\n0000000002:eve";
    // The first LF must be the last byte; one kept from the id would come earlier and make the
    // rest look like a seen line for eve.
    EXPECT_EQ(formatstatusheader(h).find('\n'), formatstatusheader(h).size() - 1);
}

TEST(statusfile, leftovertemporaryistruncatedandmissingfilefails)
{
    storetestdir t;
    mailstore store;
    std::string base = t.sub("0000000002");
    // The header written below is 49 bytes, so without truncation leftover z's would follow it.
    writefile(base + ".tmp", std::string(200, 'z'));
    storefile* f = store.createstatus(base.c_str());
    store.writestatusheader(f, 1, 2, 3, 2, "m");
    store.close(f);
    EXPECT_EQ(readfile(base + ".ctl"), "0000000001:0000000002:0000000003:0000000002:<m>\r\n");

    f = store.openstatus(t.sub("none").c_str(), 1);
    ASSERT_NE(f, nullptr);
    // A failed open still returns an object; the failure shows in good and in the header read.
    EXPECT_EQ(store.good(f), 0);
    uint32_t a = 0, b = 0, c = 0, d = 0;
    refstring id;
    EXPECT_EQ(store.readstatusheader(f, a, b, c, d, id), 0);
    store.close(f);
}

} // namespace
