// wdmailtray [--root DIR]                      runs the servers in the foreground
// wdmailtray [--root DIR] --menu ITEM [--yes]  gives one tray menu command to
//                                             the running program
//
// DIR is the installation (default: the parent of the folder that holds the
// program); the program works in DIR/server.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/controlsocket.h"
#include "platform/spawn.h"
#include "tray/trayprogram.h"

namespace {

void usage()
{
    std::fprintf(stderr, "usage: wdmailtray [--root DIR] [--menu ITEM [--yes]]\n");
}

// Takes the folder of the running program from the /proc/self/exe link and appends "/..", so
// /opt/x/bin/prog gives /opt/x/bin/.. as the root. If the link cannot be read, the parent of the
// current directory is used.
std::string defaultroot()
{
    char self[PATH_MAX];
    // readlink does not end its result with a zero byte; one byte is held back so that self[n]
    // stays inside the buffer.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "..";
    self[n] = 0;
    std::string p(self);
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
    return p + "/..";
}

// Splits "a<TAB>b" at the first tab, unescaping both fields.
void splitfields(const std::string& rest, std::string& first, std::string& second)
{
    // The split comes before the unescaping, so a tab that unescaping brings out is not taken for
    // the separator. Without a tab the whole text is the first field and the second is empty.
    size_t tab = rest.find('\t');
    first = controlunescape(rest.substr(0, tab));
    second = tab == std::string::npos ? std::string() : controlunescape(rest.substr(tab + 1));
}

// Runs an interactive program in this terminal and waits for it; its exit
// status, -1 when it could not be started.
int runhere(const std::vector<std::string>& argv, bool searchpath, controlchannel& channel)
{
    spawnoptions o;
    o.searchpath = searchpath;
    o.ownprocessgroup = false; // stays in the terminal's foreground group
    pid_t pid = spawnprocess(argv, o);
    // The write to the channel may change errno, so the spawn's error is kept and put back for the
    // caller's message.
    int error = errno;
    // The running program hears about the start before the wait begins, so it need not wait for
    // the tool to end.
    channel.writeline(pid > 0 ? "STARTED" : "FAILED");
    if (pid <= 0) {
        errno = error;
        return -1;
    }
    return waitprocess(pid);
}

// Tries VISUAL, then EDITOR, then the command "editor"; a variable that is set but empty counts as
// unset. An exit status of 0 or more is success, so only a negative result gives false.
bool texteditor(const std::string& path, controlchannel& channel)
{
    const char* editor = std::getenv("VISUAL");
    if (!editor || !*editor)
        editor = std::getenv("EDITOR");
    if (!editor || !*editor)
        editor = "editor";
    // With EDITOR set to "vim -n" the shell runs vim -n "$1", where "editor" fills $0 and the path
    // is $1. A path with blanks or quotes is therefore not split or interpreted.
    std::string e = editor;
    // An editor setting may carry options; the shell splits it, the path
    // stays one argument.
    if (e.find_first_of(" \t") != std::string::npos)
        return runhere({"/bin/sh", "-c", e + " \"$1\"", "editor", path}, false, channel) >= 0;
    return runhere({e, path}, true, channel) >= 0;
}

// Prints the question and settles the reply: yes at once when --yes was given, no when standard
// input is not a terminal, so a script does not hang. Otherwise the user is asked.
bool answer(const std::string& text, bool yes)
{
    std::fprintf(stdout, "%s\n", text.c_str());
    if (yes) {
        std::fprintf(stdout, "yes\n");
        std::fflush(stdout);
        return true;
    }
    if (!::isatty(0)) {
        std::fprintf(stdout, "no\n");
        std::fflush(stdout);
        return false;
    }
    std::fprintf(stdout, "[y/N] ");
    std::fflush(stdout);
    char reply[64];
    if (!std::fgets(reply, sizeof reply, stdin))
        return false;
    // Only the first character counts. An empty line means no, as end of input does above.
    return reply[0] == 'y' || reply[0] == 'Y';
}

// Sends one menu command and then serves the requests that come back, line by line, until END or
// the end of the connection. Messages, questions and tools are handled here, in the user's
// terminal; the return value becomes the exit status.
int menuclient(const std::string& item, bool yes)
{
    int fd = controlconnect(trayprogram::socketpath);
    if (fd < 0) {
        std::fprintf(stderr, "wdmailtray: the program is not running here (%s)\n", std::strerror(errno));
        return 1;
    }
    controlchannel channel(fd);
    // The exit command stops the program at the other end, so the connection may close without an
    // END line. For this item alone that counts as success.
    bool isexit = menucommandof(item) == CMD_EXIT;
    if (!channel.writeline("MENU " + item)) {
        std::fprintf(stderr, "wdmailtray: cannot send the command\n");
        return 1;
    }
    std::string line;
    // A tool that did not start or failed makes the item fail.
    int toolstatus = 0;
    for (;;) {
        int r = channel.readline(line, -1, 1 << 20);
        if (r != 1) {
            if (isexit && r == 0)
                return 0;
            std::fprintf(stderr, "wdmailtray: the connection ended\n");
            return 1;
        }
        // A line is a kind, a space and the rest; without a space the rest is empty. Kinds not
        // listed below are passed over.
        size_t space = line.find(' ');
        std::string kind = line.substr(0, space);
        std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::string a, b;
        if (kind == "END") {
            // A status sent with END comes first; if it is 0, a tool's failure decides. "END 0"
            // after a tool that exited with 3 returns 3.
            int status = std::atoi(rest.c_str());
            return status ? status : toolstatus;
        } else if (kind == "ERR") {
            std::fprintf(stderr, "wdmailtray: %s\n", controlunescape(rest).c_str());
        } else if (kind == "MSG") {
            splitfields(rest, a, b);
            std::fprintf(stdout, "%s\n", b.c_str());
            std::fflush(stdout);
        } else if (kind == "ASK") {
            splitfields(rest, a, b);
            // The answer goes back on the same channel as a line of its own, YES or NO.
            channel.writeline(answer(b, yes) ? "YES" : "NO");
        } else if (kind == "EDIT") {
            texteditor(controlunescape(rest), channel);
        } else if (kind == "TOOL") {
            splitfields(rest, a, b);
            // The first field is the program and the second its one argument. The search path is
            // not used.
            int status = runhere({a, b}, false, channel);
            if (status < 0) {
                std::fprintf(stderr, "wdmailtray: cannot start %s: %s\n", a.c_str(), std::strerror(errno));
                toolstatus = 1;
            } else if (status != 0) {
                // A later failure replaces an earlier one, but a later success does not clear it.
                toolstatus = status;
            }
        } else if (kind == "OPEN") {
            splitfields(rest, a, b);
            // Both fields are printed even when a browser may follow, so the user can open the
            // target by hand where there is no desktop.
            std::fprintf(stdout, "%s\n%s\n", a.c_str(), b.c_str());
            std::fflush(stdout);
            // A display variable that is set but empty counts as no desktop.
            if ((std::getenv("DISPLAY") && *std::getenv("DISPLAY")) ||
                (std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY"))) {
                spawnoptions o;
                o.searchpath = true;
                o.stdoutfd = -2;
                o.stderrfd = -2;
                pid_t pid = spawnprocess({"xdg-open", b}, o);
                if (pid > 0)
                    waitprocess(pid);
            }
        } else if (kind == "PROGRESS") {
            // Progress goes to standard error and keeps standard output for messages and
            // questions.
            std::fprintf(stderr, "%s\n", controlunescape(rest).c_str());
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    std::string item;
    bool menu = false;
    bool yes = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but comes last does not match here and ends in the usage
        // text with status 2.
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--menu" && i + 1 < argc) {
            menu = true;
            item = argv[++i];
        } else if (a == "--yes") {
            yes = true;
        } else {
            usage();
            return 2;
        }
    }
    if (root.empty())
        root = defaultroot();
    std::string server = root + "/server";
    // Both modes work from the server folder, so the change comes before either starts. A relative
    // --root is resolved against the caller's directory.
    if (::chdir(server.c_str()) != 0) {
        std::fprintf(stderr, "wdmailtray: cannot change into %s: %s\n", server.c_str(), std::strerror(errno));
        return 1;
    }
    if (menu)
        return menuclient(item, yes);
    trayprogram program;
    return program.winmain();
}
