// Output actions: the trace stream, the debug log, standard input, and the
// page connection for "write(" and "sendfile(".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "script/argpattern.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"

namespace {

// The variable a "$name" argument names: the field as written.
refstring field(const char* text, const char* pattern)
{
    // The first entry is read without a size check, so a pattern given here must contain one
    // conversion. Those used below do.
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    return f[0];
}

// Bytes to the connection when there is one, else to the trace stream;
// `_ERRNO` reports a connection write.
void writeout(scriptengine& e, const refstring& value)
{
    // Adds to the count, so several writes in one run sum up.
    e.bytecount += (uint32_t)value.length();
    scriptoutput* out = e.connectionoutput();
    if (!out) {
        e.trace(value);
        return;
    }
    writeconnection(e, out, value);
}

} // namespace

// The 0 returned here and by the other output actions lets runactions go on; any other value would
// stop the script.
int echoline(scriptengine& e, const char*)
{
    e.trace(e.getvar("b") + "\n");
    return 0;
}

int echoaction(scriptengine& e, const char* text)
{
    refstring value = e.prepared(field(text, "echo(%1023[^)])"));
    e.bytecount += (uint32_t)value.length();
    // echo goes to the trace stream even when a page connection exists, unlike write.
    e.trace(value);
    return 0;
}

int echobinaction(scriptengine& e, const char* text)
{
    // The pattern consumes the '$', leaving the bare name for getvar. The value skips the
    // `prepared` step that echo( applies.
    refstring value = e.getvar(field(text, "echobin($%1023[^)])"));
    e.bytecount += (uint32_t)value.length();
    e.trace(value);
    return 0;
}

int writeaction(scriptengine& e, const char* text)
{
    writeout(e, e.prepared(field(text, "write(%1023[^)])")));
    return 0;
}

int writebinaction(scriptengine& e, const char* text)
{
    writeout(e, e.getvar(field(text, "writebin($%1023[^)])")));
    return 0;
}

int printaction(scriptengine& e, const char* text)
{
    // print and println leave bytecount alone, unlike echo.
    e.trace(e.prepared(field(text, "print(%1023[^)])")));
    return 0;
}

int printlnaction(scriptengine& e, const char* text)
{
    e.trace(e.prepared(field(text, "println(%1023[^)])")) + "\n");
    return 0;
}

int logaction(scriptengine& e, const char* text)
{
    e.debuglog(e.prepared(field(text, "log(%1023[^)])")));
    return 0;
}

int logbinaction(scriptengine& e, const char* text)
{
    e.debuglog(e.getvar(field(text, "logbin($%1023[^)])")));
    return 0;
}

int readaction(scriptengine& e, const char* text)
{
    refstring name = unquote(field(text, "read($%255[^)])"), '"', 0);
    // With a page connection the input comes from there and standard input is not touched.
    if (e.connectionoutput())
        return readconnection(e, name);
    char line[1024];
    std::string value;
    // One call takes at most 1022 characters, so the rest of a longer line stays for the next
    // read. At end of input the variable is set to empty.
    if (fgets(line, sizeof line - 1, stdin)) {
        value = line;
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
    }
    e.setvar(name, refstring(value.c_str()));
    return 0;
}

int sendfileaction(scriptengine& e, const char* text)
{
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = openscriptfile(e, "sendfile(", e.prepared(field(text, "sendfile(%1023[^)]")),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    unsigned long size = fd != -1 && fstat(fd, &st) == 0 ? (unsigned long)st.st_size : 0;
    scriptoutput* out = e.connectionoutput();
    auto put = [&](const char* data, int count) {
        if (out)
            out->write(data, count);
        else
            e.trace(data, count);
    };
    // The header goes out before the data, so the size comes from fstat. A file that cannot be
    // opened still gives a complete header, with length 0.
    char head[64];
    snprintf(head, sizeof head, "Content-Length: %lu\r\n\r\n", size);
    put(head, (int)strlen(head));
    if (fd == -1)
        return 0;
    char piece[8192];
    ssize_t n;
    // A read interrupted by a signal is tried again; the inner test keeps its negative result from
    // being used as a length.
    while ((n = ::read(fd, piece, sizeof piece)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            put(piece, (int)n);
    ::close(fd);
    return 0;
}
