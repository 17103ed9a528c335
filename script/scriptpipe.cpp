// Passing the message text through an outside command.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/durablefile.h"
#include "script/scriptengine.h"

// Feeds $b to a shell command and collects what the command prints, optionally making that the new
// $b. Input and output go through two temporary files instead of pipes, so neither side can block
// on a full buffer. While the child runs, the engine polls it and the script's time limit, then
// reads the output file.
extern char** environ;

namespace {

// An unnamed temporary file: created, then unlinked at once so nothing is left behind.
int anonymousfile()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wdpipeXXXXXX";
    // mkostemp writes the chosen name into the buffer, which unlink then needs. O_CLOEXEC keeps
    // these descriptors out of started programs; the copies made by dup2 do not inherit the flag.
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(pattern.c_str());
    return fd;
}

} // namespace

// A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
// is added and the text is opened again: it's becomes 'it'\''s'.
std::string scriptengine::shellquote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int scriptengine::pipe(const refstring& command, int replacebody)
{
    std::string output;
    int input = anonymousfile();
    int result = anonymousfile();
    refstring body = getvar("b");
    // Writing left the offset at the end, and the child's descriptor shares it. Without the rewind
    // the command would see empty input.
    if (input >= 0 && result >= 0 && writeall(input, body.c_str(), body.length()) && lseek(input, 0, SEEK_SET) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input, 0);
        posix_spawn_file_actions_adddup2(&actions, result, 1);
        // Nothing else of the server (client sockets above all) reaches it.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_init(&attr);
        // Its own process group, so a time-out ends everything it started;
        // SIGPIPE back to its default, which the server ignores.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        std::string cmd = command.c_str();
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
        pid_t child;
        if (posix_spawn(&child, "/bin/sh", &actions, &attr, argv, environ) == 0) {
            int exitcode;
            for (;;) {
                // WNOHANG returns at once, so the loop can also watch the deadline, with a pause
                // of 10 milliseconds between looks.
                pid_t done = waitpid(child, &exitcode, WNOHANG);
                if (done == child || (done < 0 && errno != EINTR))
                    break;
                if (expired()) {
                    debuglog("Script '" + runningscript + "': command '" + command + "' ended: time limit exceeded");
                    // The negative number addresses the whole process group. The blocking wait
                    // afterwards collects the child, so no zombie remains.
                    kill(-child, SIGKILL);
                    while (waitpid(child, &exitcode, 0) < 0 && errno == EINTR)
                        ;
                    break;
                }
                struct timespec pause = {0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            char block[4096];
            ssize_t n;
            // The offset is shared with the child, whose writing moved it to the end. Output
            // written before a time-out is collected as well.
            if (lseek(result, 0, SEEK_SET) == 0)
                while ((n = read(result, block, sizeof block)) > 0)
                    output.append(block, (size_t)n);
        } else {
            debuglog("Script '" + runningscript + "': command '" + command + "' could not be started");
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (input >= 0)
        close(input);
    if (result >= 0)
        close(result);
    if (replacebody)
        setvar("b", refstring(output.data(), (unsigned)output.size()));
    return 1;
}
