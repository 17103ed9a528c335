/*
 * Holds a ring of minute slots for each protocol and turns it into tab-separated files. A minute
 * step adds to the slot of the caller's index, stamps it and moves the index on, so each caller
 * keeps its own position and passes it again when a file is written. Reading a file back refills
 * the slots and answers the index to go on from. The file for all protocols is put together by the
 * minute in the stamps, not by slot number. Arrays, stamps and the last write time share the board
 * lock.
 */
#include "core/scoreboard.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/locks.h"
#include "platform/durablefile.h"

namespace {

constexpr int boardlock = 16;
constexpr int configlock = 0;
constexpr uint32_t fileperiod = 300;

double seriesdata[scoreboard::protocols][scoreboard::series * scoreboard::slots];
// 0 means the slot holds no minute; the sum over all protocols passes over such slots.
uint32_t stamps[scoreboard::protocols][scoreboard::slots];
bool allocated = false;
uint32_t allfiletime = 0;
refstring directory;

const char* header = "ROW\tPROTOCOL\tTIMESTAMP\tBYTES_READ\tBYTES_SENT\tCONNECTIONS\tREQUESTS\tACTIVE\r\n";

// Each series is a block of 1440 slots in its protocol's row: series 2, slot 5 is element 2 * 1440
// + 5 = 2885. Nothing is checked here, so callers must have checked all three numbers.
double& cell(int protocol, int s, int slot)
{
    return seriesdata[protocol][s * scoreboard::slots + slot];
}

void appendrow(std::string& out, int row, int protocol, uint32_t stamp, const double values[scoreboard::series])
{
    char line[256];
    int n = std::snprintf(line, sizeof line, "%d\t%d\t%u\t", row, protocol, stamp);
    out.append(line, n);
    for (int i = 0; i < scoreboard::series; i++) {
        // Six significant digits are kept: 1234567 is written as 1.23457e+06 and comes back from
        // the file as 1234570.
        n = std::snprintf(line, sizeof line, "%.6g\t", values[i]);
        out.append(line, n);
    }
    out += "\r\n";
}

bool validprotocol(int protocol)
{
    return protocol >= 0 && protocol < scoreboard::protocols;
}

} // namespace

void scoreboard::allocate()
{
    lockguard hold(configlock);
    // The flag is tested and set under one lock, so a later call cannot wipe minutes already
    // counted.
    if (allocated)
        return;
    std::memset(seriesdata, 0, sizeof seriesdata);
    std::memset(stamps, 0, sizeof stamps);
    allocated = true;
}

double scoreboard::value(int protocol, int s, int slot)
{
    if (!validprotocol(protocol) || s < 0 || s >= series || slot < 0 || slot >= slots)
        return 0;
    lockguard hold(boardlock);
    return cell(protocol, s, slot);
}

uint32_t scoreboard::timestamp(int protocol, int slot)
{
    if (!validprotocol(protocol) || slot < 0 || slot >= slots)
        return 0;
    lockguard hold(boardlock);
    return stamps[protocol][slot];
}

uint32_t scoreboard::readback(int protocol)
{
    if (!validprotocol(protocol))
        return 0;
    refstring path = filename(protocol);
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    uint32_t index = 0;
    char word[64];
    bool ok = true;
    // The header is eight words without spaces inside, so eight word reads pass over it; a file
    // with fewer is not read further and gives index 0.
    for (int i = 0; i < 8 && ok; i++)
        ok = std::fscanf(f, "%63s", word) == 1;
    if (ok) {
        lockguard hold(boardlock);
        long row, proto;
        unsigned long stamp;
        double v[series];
        // Reading ends at the first record that does not parse; the records before it stay in the
        // arrays.
        while (std::fscanf(f, "%ld %ld %lu %lf %lf %lf %lf %lf", &row, &proto, &stamp, &v[0], &v[1], &v[2], &v[3],
                           &v[4]) == 8) {
            // A damaged or foreign file must not index outside the arrays.
            if (proto < 0 || proto >= protocols || row < 0 || row >= slots || stamp > 0xffffffffUL)
                continue;
            stamps[proto][row] = static_cast<uint32_t>(stamp);
            for (int i = 0; i < series; i++)
                cell(static_cast<int>(proto), i, static_cast<int>(row)) = v[i];
            // The last row of a file is the slot filled last, so the next one is where counting
            // goes on. After row 5 the answer is 6; after row 1439 it is 1440, which the modulo in
            // minutestep takes to slot 0.
            index = static_cast<uint32_t>(row) + 1;
        }
    }
    std::fclose(f);
    return index;
}

void scoreboard::minutestep(int protocol, uint32_t& minuteindex, const double accumulators[4], double activecount,
                            uint32_t now)
{
    if (!validprotocol(protocol))
        return;
    lockguard hold(boardlock);
    int slot = static_cast<int>(minuteindex % slots);
    cell(protocol, bytesread, slot) += accumulators[0];
    cell(protocol, bytessent, slot) += accumulators[1];
    cell(protocol, connections, slot) += accumulators[2];
    cell(protocol, requests, slot) += accumulators[3];
    cell(protocol, active, slot) += activecount;
    stamps[protocol][slot] = now;
    minuteindex++;
    // The index has already moved on, so this is the slot after the coming one. A step at index 5
    // fills slot 5 and clears slot 7; the step at index 7 then adds to zeros and not to
    // yesterday's values.
    int clear = static_cast<int>((minuteindex + 1) % slots);
    for (int i = 0; i < series; i++)
        cell(protocol, i, clear) = 0;
    stamps[protocol][clear] = 0;
}

int scoreboard::writeprotocolfile(int protocol, uint32_t minuteindex)
{
    if (!validprotocol(protocol))
        return 0;
    lockguard hold(boardlock);
    return writefile(protocol, minuteindex);
}

int scoreboard::writeallfile(uint32_t minuteindex, uint32_t now, int force)
{
    lockguard hold(boardlock);
    // After a write at 1000 an unforced call at 1299 does nothing and one at 1300 writes. The time
    // is set before the write, so a failed write also waits for the next period.
    if (!force && static_cast<int64_t>(now) - static_cast<int64_t>(allfiletime) < fileperiod)
        return 0;
    allfiletime = now;
    return writefile(-1, minuteindex);
}

void scoreboard::startallfiletime(uint32_t now)
{
    lockguard hold(boardlock);
    // Without this the first unforced writeallfile would measure from 0 and write at once.
    if (allfiletime == 0)
        allfiletime = now;
}

// The caller must hold the board lock, so that no minute step changes the rows while they are
// collected.
int scoreboard::writefile(int protocol, uint32_t minuteindex)
{
    std::string out;
    out.reserve(80 * (slots + 1));
    out += header;
    if (protocol >= 0) {
        for (int k = 0; k < slots; k++) {
            // Rows start at the caller's current slot and end at the one filled last: with index 6
            // the first row is slot 6 and the last is slot 5.
            int s = static_cast<int>((k + minuteindex) % slots);
            double v[series];
            for (int i = 0; i < series; i++)
                v[i] = cell(protocol, i, s);
            appendrow(out, s, protocol, stamps[protocol][s], v);
        }
    } else {
        // Listeners step their minutes on their own clocks, so the same slot
        // number holds different minutes in different protocols: add up by
        // the minute each slot was written in.
        struct bucket {
            double v[series] = {0, 0, 0, 0, 0};
            uint32_t stamp = 0;
        };
        std::map<uint32_t, bucket> minutes;
        uint32_t newest = 0;
        for (int p = 0; p < protocols; p++)
            for (int s = 0; s < slots; s++) {
                uint32_t t = stamps[p][s];
                if (t == 0)
                    continue;
                // Stamps 605 and 655 both fall in minute 10 and are added together, whichever
                // slots they lie in.
                bucket& b = minutes[t / 60];
                for (int i = 0; i < series; i++)
                    b.v[i] += cell(p, i, s);
                if (t > b.stamp)
                    b.stamp = t;
                if (t > newest)
                    newest = t;
            }
        uint32_t lastminute = newest / 60;
        for (int k = 0; k < slots; k++) {
            int s = static_cast<int>((k + minuteindex) % slots);
            bucket b;
            // The first two rows are the current and the next slot: empty.
            if (k >= 2 && newest != 0) {
                // Counts minutes back from the newest: the last row (k 1439) has 0, the third row
                // (k 2) has 1437. A minute nobody stamped stays a row of zeros.
                uint32_t back = static_cast<uint32_t>(slots - 1 - k);
                // Keeps the unsigned subtraction below from wrapping when the stamps are small.
                if (back <= lastminute) {
                    auto it = minutes.find(lastminute - back);
                    if (it != minutes.end())
                        b = it->second;
                }
            }
            appendrow(out, s, -1, b.stamp, b.v);
        }
    }
    std::string path = filename(protocol).c_str();
    return writefiledurably(path, out, 0644) ? 1 : 0;
}

refstring scoreboard::filename(int protocol)
{
    char name[32];
    if (protocol < 0)
        std::snprintf(name, sizeof name, "scoreboard.tab");
    else
        std::snprintf(name, sizeof name, "scoreboard-%X.tab", protocol);
    // With an empty directory the slash must be left out too, or the file would land in the root
    // directory.
    if (directory.isempty())
        return refstring(name);
    return directory + "/" + name;
}

void scoreboard::setdirectory(const refstring& dir)
{
    lockguard hold(boardlock);
    directory = dir;
}

void scoreboard::reset()
{
    lockguard hold(boardlock);
    std::memset(seriesdata, 0, sizeof seriesdata);
    std::memset(stamps, 0, sizeof stamps);
    allfiletime = 0;
}
