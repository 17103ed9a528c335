// Service logs: per service index a main log and a "-debug" log, opened for
// appending (O_APPEND, mode 0640) and rotated daily, weekly or monthly by a
// suffix in the file name.
//
// Lines: every stream handed out here is the calling thread's own and sends
// each completed line ("\n") with one write(2), so lines of different threads
// never interleave. A CR directly before the LF is dropped; any other CR is
// written as "\r", so a line can not be forged by text that carries one.
// Rotation swaps the descriptors under a short lock; a descriptor is closed
// only when no writer holds it any more.
#pragma once

#include <ctime>
#include <iosfwd>
#include <string>

#include "core/refstring.h"

// The clock of the logs (rotation and time stamps). Tests set their own;
// null restores time(nullptr).
void setlogclock(time_t (*clock)());
time_t logclock();

// Peer text made safe for a log line: CR, LF and other control bytes shown as
// "\r", "\n" and "\xHH".
refstring logescape(const refstring& text);

// While one lives on a thread, that thread's complete log lines wait and
// leave together, in one append per file: when the last one ends, when the
// thread calls `flush`, when 16 KiB wait or when the first waiting line is
// 200 ms old. A worker that answers requests in a row writes their lines
// at once. Lines are still never split.
class heldlogs {
public:
    heldlogs();
    ~heldlogs();
    heldlogs(const heldlogs&) = delete;
    heldlogs& operator=(const heldlogs&) = delete;
    // Writes what the calling thread holds now; it goes on holding.
    static void flush();
    // True when the calling thread holds lines not written yet.
    static bool pending();
    // Writes what this holder's thread holds, from any thread, while the
    // holder lives (a thread stuck in a long run still gets its lines out).
    void flushnow();

    struct lines;

private:
    lines* mine;
};

// What the system writes to "the error stream" (exception handlers, DEBUG
// traces): each line goes to the debug log of the service that rotated last,
// or to standard error while no log is open. No time stamp is added.
std::ostream& errlog();

class servicelog {
public:
    static constexpr int services = 5;

    // The logs of a service index; an index outside 0..4 gets a log that
    // never opens files (its lines go to standard error).
    static servicelog& of(int service);

    // Rotates when the period of `now` (period 1 daily, 7 weekly, 31 monthly)
    // differs from that of the last rotation; any other period opens nothing.
    // `logpath` is the file named by the log key; "" opens no files (the
    // service's lines then go to standard error).
    void rotate(const refstring& logpath, int period, time_t now);

    // True when `rotate` with these arguments would open new files.
    bool due(int period, time_t now) const;

    // True once the main log was opened (the log key is read only until then).
    bool isopen() const;

    // The calling thread's line stream into the main or the debug log
    // (standard error while the service has no log files). With
    // `timestamp` the 24 characters of ctime of `now` and a blank start the line.
    std::ostream& stream(bool debug, bool timestamp, time_t now);

    // The file names for a log path and suffix: stem + suffix (+ "-debug") + extension.
    static std::string filename(const refstring& logpath, const std::string& suffix, bool debug);
    // The rotation suffix of a period for a local time; "" for no log files.
    static std::string suffix(int period, const struct tm& local);

    // Closes this service's files and forgets its last rotation (tests, shutdown).
    void reset();

    // Paths of the files now open ("" when none), for tests and the tray.
    std::string mainpath() const;
    std::string debugpath() const;

    struct state;

private:
    explicit servicelog(int index);
    int index;
    state* shared;
};
