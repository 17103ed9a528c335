// The stored message in the client's form: the transparency dot of every
// line that begins with '.' dropped, the same by lines (next), by bulk reads
// of any size (read), from any offset (seek) and counted (size); and the
// answer buffer that FETCH streams through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/netsocket.h"
#include "mail/imap/imapanswer.h"
#include "mail/imap/imapmessagefile.h"
#include "store/mailstore.h"
#include "testsupport/scratchdir.h"

namespace {

struct storedcase {
    const char* name;
    std::string stored;
    std::string client;
};

std::vector<storedcase> cases()
{
    std::string longline(imapmessagefile::piecesize + 5, 'x');
    // A line end as the last byte of a full piece, the dot in the next one.
    std::string edge(imapmessagefile::piecesize - 1, 'e');
    return {
        {"empty", "", ""},
        {"plain", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"dotfirst", "..x\r\n.\r\n", ".x\r\n\r\n"},
        {"dotlines", "a\r\n..b\r\n.c\r\nd.\r\n", "a\r\n.b\r\nc\r\nd.\r\n"},
        {"lonedotatend", "a\n.", "a\n"},
        {"nolineend", "a\r\n.b", "a\r\nb"},
        {"dotinlongline", longline + ".y\r\n.z\r\n", longline + ".y\r\nz\r\n"},
        {"dotafterlongline", "." + longline + "\n..q\n", longline + "\n.q\n"},
        {"lineendatpieceedge", edge + "\n.w\n", edge + "\nw\n"},
    };
}

class messagefiles : public ::testing::Test {
protected:
    testsupport::scratchdir dir{"wdimapfile"};
    mailstore store;

    refstring put(const std::string& text)
    {
        std::string path = dir.sub("0000000001");
        testsupport::writefile(path, text);
        return refstring(path.c_str());
    }
};

TEST_F(messagefiles, everyviewgivestheclientform)
{
    for (const storedcase& c : cases()) {
        SCOPED_TRACE(c.name);
        refstring path = put(c.stored);
        imapmessagefile f(&store, path);
        ASSERT_TRUE(f.good());
        EXPECT_EQ(f.size(), c.client.size());
        EXPECT_EQ(imapmessagefile::clientsize(&store, path), c.client.size());

        std::string bylines, piece;
        while (f.next(piece))
            bylines += piece;
        EXPECT_EQ(bylines, c.client);

        // Reads of every small size, and of more than the file.
        for (size_t max : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1) << 20}) {
            SCOPED_TRACE(max);
            f.restart();
            std::string got, buffer(max, '\0');
            size_t n;
            while ((n = f.read(buffer.data(), max)) > 0) {
                ASSERT_LE(n, max);
                got.append(buffer.data(), n);
            }
            EXPECT_EQ(got, c.client);
            EXPECT_EQ(f.offset(), c.client.size());
        }
    }
}

TEST_F(messagefiles, seekforwardandbackgivesthesuffix)
{
    for (const storedcase& c : cases()) {
        SCOPED_TRACE(c.name);
        imapmessagefile f(&store, put(c.stored));
        size_t step = c.client.size() > 1000 ? 997 : 1;
        // Forward from where the last read ended, then back to the start.
        for (size_t at : {size_t(0), c.client.size() / 2, c.client.size(), size_t(1)}) {
            if (at > c.client.size())
                continue;
            SCOPED_TRACE(at);
            ASSERT_TRUE(f.seek(at));
            std::string got, buffer(step, '\0');
            size_t n;
            while ((n = f.read(buffer.data(), buffer.size())) > 0)
                got.append(buffer.data(), n);
            EXPECT_EQ(got, c.client.substr(at));
        }
        EXPECT_FALSE(f.seek(c.client.size() + 1));
    }
}

TEST_F(messagefiles, thefileasopenedstaysthefile)
{
    refstring path = put("a\r\n..b\r\n");
    imapmessagefile f(&store, path);
    ASSERT_TRUE(f.good());
    // Expunged and the name taken again: the open file is still the message.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    put("other, longer text\r\n");
    EXPECT_EQ(f.size(), 7u);
    char buffer[64];
    size_t n = f.read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "a\r\n.b\r\n");
    imapmessagefile gone(&store, refstring(dir.sub("missing").c_str()));
    EXPECT_FALSE(gone.good());
}

// A connected pair: the answer writes to `a`; the test reads `b`.
struct socketpairs {
    int fds[2] = {-1, -1};
    netsocket a{0, '\n', netsocket::kindclient};
    socketpairs()
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.handle = fds[0];
        a.connected = 1;
        a.timeout = 5;
    }
    ~socketpairs() { ::close(fds[1]); }
    std::string drain(size_t count)
    {
        std::string got;
        char buffer[65536];
        while (got.size() < count) {
            ssize_t n = ::read(fds[1], buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
};

TEST(imapanswer, smallanswersarekeptandleaveinonewrite)
{
    socketpairs p;
    imapanswer answer(p.a, 100);
    answer.add(std::string("* 1 FETCH (UID 1)\r\n"));
    EXPECT_TRUE(answer.kept());
    EXPECT_EQ(answer.text(), "* 1 FETCH (UID 1)\r\n");
    EXPECT_EQ(p.a.bytessent.load(), 0u);
    EXPECT_TRUE(answer.finish("a OK\r\n"));
    EXPECT_EQ(p.drain(25), "* 1 FETCH (UID 1)\r\na OK\r\n");
    // Over the limit: no longer kept, still not sent before it fills.
    imapanswer larger(p.a, 10);
    larger.add(std::string(11, 'x'));
    EXPECT_FALSE(larger.kept());
    imapanswer never(p.a, 0);
    EXPECT_FALSE(never.kept());
}

TEST(imapanswer, largeanswersleaveinchunksandstaybounded)
{
    socketpairs p;
    const size_t total = imapanswer::chunk * 5 + 123;
    std::string expected;
    for (size_t i = 0; i < total; i++)
        expected += static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] { got = p.drain(total + 4); });
    {
        imapanswer answer(p.a, 1000);
        size_t at = 0;
        while (at < total) {
            size_t room = 0;
            char* to = answer.space(total - at, room);
            ASSERT_NE(to, nullptr);
            ASSERT_GE(room, 1u);
            ASSERT_LE(room, imapanswer::chunk);
            // Fewer than offered, as a read with dots taken out gives.
            size_t n = room > 1 ? room - 1 : room;
            memcpy(to, expected.data() + at, n);
            answer.grow(n);
            at += n;
        }
        EXPECT_TRUE(answer.finish("a OK"));
    }
    reader.join();
    EXPECT_EQ(got, expected + "a OK");
}

TEST(imapanswer, afailedsendisremembered)
{
    socketpairs p;
    ::close(p.fds[1]);
    p.fds[1] = -1;
    imapanswer answer(p.a, 0);
    answer.add(std::string(imapanswer::chunk + 1, 'x'));
    EXPECT_TRUE(answer.failed());
    size_t room = 7;
    EXPECT_EQ(answer.space(10, room), nullptr);
    EXPECT_EQ(room, 0u);
    EXPECT_FALSE(answer.finish("a OK\r\n"));
}

} // namespace
