// queueticker: the thread that passes over the three queue runners (SMTP
// delivery, news posting, printing) in turn, a new pass at least 16 seconds
// after the previous one began. A runner that does not exist is an empty
// slot: its turn is only the one-second pause. Each round of the loop also
// gives ended sessions' memory back when due (core/memorytrim.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/threadbase.h"

class queueticker : public threadbase {
public:
    enum { smtpqueue = 0, newsqueue = 1, printqueue = 2, runners = 3 };

    queueticker() = default;
    // Stops and joins the thread.
    ~queueticker() override;

    // One run of a queue runner on the ticker's thread (it reads its
    // MAXDEQUEUE when called); empty for an absent runner.
    std::function<void()> slot[runners];
    // Upkeep of derived files, run once at the start and then before each pass.
    std::function<void()> upkeep;

    uint32_t run() override;
    // Asks the loop to end; it notices within a second (or after the run in
    // progress).
    void stop();

    // Seconds since 1970 and the pause between steps; tests replace them.
    std::function<uint32_t()> clock;
    std::function<void()> pause;
    // Passes begun so far.
    std::atomic<uint32_t> passes{0};

private:
    std::atomic<int> stopflag{0};
    void sleepsecond();
};
