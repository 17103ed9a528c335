// Status files: the header line of a stored message and, in shared folders,
// a line per user who has seen it.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/mailstore.h"
#include "store/statusheader.h"
#include "store/storeinternal.h"
#include "platform/nativepath.h"

using namespace storeinternal;

namespace {

bool writetext(storefile* f, const std::string& text)
{
    f->towrite();
    f->written = 1;
    if (fwrite(text.data(), 1, text.size(), f->stream) != text.size() || fflush(f->stream) != 0) {
        f->failed = 1;
        return false;
    }
    return true;
}

// One line into buffer (without its end), at most max - 1 characters; the
// rest of a longer line is skipped. false at the end of the file.
bool readtextline(storefile* f, char* buffer, size_t max)
{
    f->toread();
    size_t n = 0;
    int c;
    bool any = false;
    while ((c = getc_unlocked(f->stream)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n + 1 < max)
            buffer[n++] = static_cast<char>(c);
    }
    while (n > 0 && buffer[n - 1] == '\r')
        n--;
    buffer[n] = 0;
    return any;
}

// The header line, read from the start whatever was done with the file before.
bool readfirstline(storefile* f, char* buffer, size_t max)
{
    f->toread();
    fseeko(f->stream, 0, SEEK_SET);
    clearerr(f->stream);
    return readtextline(f, buffer, max);
}

// 1 when the text (a line without its end) is a per-user line of the user.
bool namesuser(const char* line, const refstring& user)
{
    const char* colon = strchr(line, ':');
    if (!colon || line[0] < '0' || line[0] > '9')
        return false;
    std::string name(colon + 1);
    if (name.size() > 255)
        name.resize(255);
    return strcasecmp(name.c_str(), user.c_str()) == 0;
}

} // namespace

storefile* mailstore::createstatus(const refstring& base)
{
    // A left-over ".tmp" (a delivery that stopped half-way) is truncated.
    std::string path = nativepath(str(base)) + ".tmp";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    storefile* f = wrap(fd, "r+b", base);
    f->temporary = 1;
    return f;
}

storefile* mailstore::openstatus(const refstring& base, int readonly)
{
    std::string path = nativepath(str(base)) + ".ctl";
    int fd = open(path.c_str(), (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    // An update reads and rewrites the flags under the file's lock, so two
    // sessions flagging one message lose neither change; close releases it.
    if (fd >= 0 && !readonly) {
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    storefile* f = wrap(fd, readonly ? "rb" : "r+b", base);
    f->statusupdate = readonly ? 0 : 1;
    return f;
}

int mailstore::writestatusheader(storefile* f, uint32_t flags, uint32_t arrival, uint32_t size, uint32_t uid,
                                 const refstring& messageid)
{
    if (!f || !f->stream)
        return 0;
    statusheader h;
    h.flags = flags;
    h.arrival = arrival;
    h.size = size;
    h.uid = uid;
    h.messageid = messageid;
    f->towrite();
    fseeko(f->stream, 0, SEEK_SET);
    return writetext(f, formatstatusheader(h)) ? 1 : 0;
}

int mailstore::adduserflags(storefile* f, const refstring& user)
{
    if (!f || !f->stream)
        return 0;
    f->towrite();
    fseeko(f->stream, 0, SEEK_END);
    return writetext(f, formatuserline(2, user)) ? 1 : 0;
}

int mailstore::setstatusword(storefile* f, uint32_t flags)
{
    if (!f || !f->stream)
        return 0;
    char word[16];
    snprintf(word, sizeof word, "%010u", flags);
    f->towrite();
    fseeko(f->stream, 0, SEEK_SET);
    return writetext(f, word) ? 1 : 0;
}

int mailstore::readstatusheader(storefile* f, uint32_t& flags, uint32_t& arrival, uint32_t& size, uint32_t& uid,
                                refstring& messageid)
{
    if (!f || !f->stream)
        return 0;
    char line[statuslinemax + 2];
    if (!readfirstline(f, line, sizeof line))
        return 0;
    statusheader h;
    h.flags = flags;
    h.arrival = arrival;
    h.size = size;
    h.uid = uid;
    parsestatusheader(line, h);
    flags = h.flags;
    arrival = h.arrival;
    size = h.size;
    uid = h.uid;
    messageid = h.messageid;
    return 1;
}

int mailstore::userseen(storefile* f, const refstring& user)
{
    if (!f || !f->stream)
        return 0;
    char line[statuslinemax + 2];
    if (!readfirstline(f, line, sizeof line))
        return 0;
    while (readtextline(f, line, sizeof line))
        if (namesuser(line, user))
            return static_cast<int>(strtoul(line, nullptr, 10) & 2);
    return 0;
}

int mailstore::removeuserflags(storefile* f, const refstring& user)
{
    if (!f || !f->stream)
        return 0;
    f->toread();
    fseeko(f->stream, 0, SEEK_SET);
    clearerr(f->stream);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f->stream)) > 0)
        text.append(chunk, n);
    if (ferror(f->stream))
        return 0;
    // The header line stays; of the lines after it those of the user go.
    size_t pos = text.find('\n');
    if (pos == std::string::npos)
        return 1;
    std::string kept = text.substr(0, ++pos);
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (!namesuser(line.c_str(), user))
            kept.append(text, pos, end - pos);
        pos = end;
    }
    if (kept.size() == text.size())
        return 1;
    f->towrite();
    fseeko(f->stream, 0, SEEK_SET);
    if (!writetext(f, kept))
        return 0;
    if (ftruncate(fileno(f->stream), static_cast<off_t>(kept.size())) != 0) {
        f->failed = 1;
        return 0;
    }
    return 1;
}
