/*
 * Prints one queued message per deliver() call. The wanted header lines, a blank line and the body
 * go to a text file beside the queue entry, printcommand() builds the argument list, and the
 * program runs with a time limit. The text file is removed whether or not the program succeeded.
 * Failures after the message was opened set *status to 0, so that the inherited process() keeps
 * the line for another try.
 */
#include "mail/queue/printqueue.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <strings.h>
#include <unistd.h>

#include "core/configfile.h"
#include "store/mailstore.h"
#include "store/queueline.h"
#include "platform/durablefile.h"
#include "platform/spawn.h"

namespace {

// A print program that hangs must not hold a queue worker for ever.
constexpr int printtimeoutms = 300 * 1000;

// The names include the colon and are compared at the start of the line without regard to case, so
// "SUBJECT: x" matches while "Reply-To:" does not match "To:".
bool headerwanted(const char* line)
{
    static const char* const names[] = {"Subject:", "From:", "Date:", "Sender:", "To:"};
    for (const char* name : names)
        if (strncasecmp(line, name, std::strlen(name)) == 0)
            return true;
    return false;
}

} // namespace

printqueue::printqueue(const refstring& portname, mailstorebase* source, configfile* configuration)
    : queuerunner(portname, source, configuration, queueprint)
{
}

printqueue::~printqueue()
{
    // Workers call the virtual deliver(), so they must have ended before this class is torn down.
    stopping = 1;
    join();
}

std::vector<std::string> printqueue::printcommand(const std::string& file)
{
    refstring command("/=PRINTCOMMAND");
    config->getsymbol(command);
    std::vector<std::string> argv;
    const char* p = command.c_str();
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* e = p;
        while (*e && *e != ' ' && *e != '\t')
            ++e;
        if (e > p)
            argv.emplace_back(p, static_cast<size_t>(e - p));
        p = e;
    }
    // A command of nothing but blanks gives no words, and deliver() reads argv[0], so there must
    // be one.
    if (argv.empty())
        argv.emplace_back("lpr");
    argv.push_back(file);
    return argv;
}

int printqueue::deliver(const refstring& base, const refstring& id, const refstring& sender, const refstring&,
                        int* status, uint32_t, long)
{
    *status = 1;
    storefile* in = store->openfile(base, 1);
    if (!in)
        return 0;
    if (!in->stream) {
        store->close(in);
        return 0;
    }
    std::string textfile = std::string(base.c_str()) + ".txt";
    // Readable by the owner only, as it holds mail text. A file left by an earlier try is emptied,
    // and a symbolic link at this name makes the open fail.
    int fd = ::open(textfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        store->close(in);
        config->log(1) << "Could not create '" << textfile.c_str() << "', errno = " << errno << "\n" << std::flush;
        *status = 0;
        return 0;
    }
    bool ok = true;
    char line[1024];
    int n;
    bool linestart = true;
    while ((n = store->readline(in, line, sizeof line, '\n', 0)) > 0) {
        // A header line longer than the buffer comes in pieces; only the
        // first piece of a line starts it.
        bool start = linestart;
        linestart = line[n - 1] == '\n';
        if (start && (line[0] == '\r' || line[0] == '\n'))
            break;
        if (start ? headerwanted(line) : false)
            ok = ok && writeall(fd, line, static_cast<size_t>(n));
    }
    // The blank line read above ended the loop without being copied; this one parts the header
    // from the body.
    ok = ok && writeall(fd, "\n", 1);
    char buffer[1024];
    while ((n = store->read(in, buffer, sizeof buffer)) > 0)
        ok = ok && writeall(fd, buffer, static_cast<size_t>(n));
    store->close(in);
    // A write error may show only at close, so it counts like a failed write.
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        ::unlink(textfile.c_str());
        config->log(1) << "Could not write '" << textfile.c_str() << "'\n" << std::flush;
        *status = 0;
        return 0;
    }

    std::vector<std::string> argv = printcommand(textfile);
    spawnoptions options;
    // A bare program name ("lpr") is looked up in PATH; a path is used as it is.
    options.searchpath = argv[0].find('/') == std::string::npos;
    options.stdinfd = -2;
    options.stdoutfd = -2;
    options.stderrfd = -2;
    // Blocks this worker until the program ends or the limit of 300 seconds is reached.
    runresult r = runprocess(argv, options, nullptr, nullptr, nullptr, printtimeoutms);
    ::unlink(textfile.c_str());
    if (!r.started || r.status != 0) {
        // Not printed: tried again by the schedule.
        config->log(0) << "Could not print message from='" << sender << "' with id='" << id << "': '"
                       << argv[0].c_str() << "' " << (r.started ? "exited " : "did not start ")
                       << (r.started ? r.status : 0) << "\n"
                       << std::flush;
        *status = 0;
        return 0;
    }
    config->log(0) << "Message from='" << sender << "' with id='" << id << "' accepted for printing\n" << std::flush;
    *status = 0;
    return 1;
}
