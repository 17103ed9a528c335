// The process-wide scoreboard: for each protocol 0..11 one row a minute for
// a day (1440 slots) of five series (bytes read, bytes sent, connections,
// requests, active connections) with the time each slot was written. The
// listeners fill it and rewrite its files every five minutes; the `stats`
// CGI program reads them.
//
// Files (working directory unless setdirectory was called): "scoreboard-%X.tab"
// per protocol and "scoreboard.tab" for all protocols. Header line
// "ROW\tPROTOCOL\tTIMESTAMP\tBYTES_READ\tBYTES_SENT\tCONNECTIONS\tREQUESTS\tACTIVE",
// then 1440 lines, oldest slot first, each field followed by TAB, each line
// ending CR LF; numbers as "%.6g". Files are written under a temporary name
// and renamed, so a reader never sees half a file.
//
// All changes of the arrays and both file writes happen under lock 16.
#pragma once

#include <cstdint>

#include "core/refstring.h"

class scoreboard {
public:
    static constexpr int protocols = 12;
    static constexpr int slots = 1440;
    static constexpr int series = 5;
    enum { bytesread = 0, bytessent = 1, connections = 2, requests = 3, active = 4 };

    // Zeroes the arrays the first time (lock 0). Later calls do nothing.
    static void allocate();
    // The value of series `s` at `slot` of a protocol, and the slot's time.
    static double value(int protocol, int s, int slot);
    static uint32_t timestamp(int protocol, int slot);

    // Reads "scoreboard-%X.tab" of the protocol back into the arrays and
    // answers the minute index (ROW + 1 of the last record; 0 without a
    // file). Records whose PROTOCOL is outside 0..11 or whose ROW is outside
    // 0..1439 are skipped.
    static uint32_t readback(int protocol);

    // The minute step of one listener: adds the accumulators (bytes read,
    // bytes sent, connections, requests) and the active count to the slot of
    // `minuteindex`, stamps it with `now`, advances the index and clears the
    // slot after next.
    static void minutestep(int protocol, uint32_t& minuteindex, const double accumulators[4], double activecount,
                           uint32_t now);

    // Writes "scoreboard-%X.tab" of a protocol, rows ordered by the index.
    // Answers 1, 0 when the file could not be written.
    static int writeprotocolfile(int protocol, uint32_t minuteindex);
    // Writes "scoreboard.tab" when `force` or at least 300 s passed since the
    // all-protocols file time, which it then sets to `now`; within a period
    // only the first caller writes. Each value is the sum over the protocols
    // of the slot; TIMESTAMP is that of protocol 0 at the slot, or the
    // latest of the protocols when protocol 0 has none. Answers 1 when written.
    static int writeallfile(uint32_t minuteindex, uint32_t now, int force);
    // Sets the all-protocols file time when it is still 0 (the first loop).
    static void startallfiletime(uint32_t now);

    // The path of a protocol's file; -1 gives "scoreboard.tab".
    static refstring filename(int protocol);
    // Where the files go ("" = working directory).
    static void setdirectory(const refstring& directory);

    // Zeroes everything and forgets the all-protocols file time (tests).
    static void reset();

private:
    static int writefile(int protocol, uint32_t minuteindex);
};
