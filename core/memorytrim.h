// Gives the memory of ended sessions back to the system. What a session
// thread frees stays in glibc's per-thread malloc arenas, so a burst of a few
// thousand sessions would leave hundreds of megabytes resident long after it
// ended; malloc_trim returns the free pages of every arena. It locks every
// arena while it walks them, so it runs on the queue ticker, never on a
// thread that accepts or serves connections.
#pragma once

#include <cstdint>

// Notes the number of live sessions; cheap, called on every change.
void sessioncountchanged(int live);
// Called by the ticker about once a second with the time in seconds: trims
// when the live sessions have fallen to under half of the highest since the
// last trim (and by more than a few sessions), at most once every 10 s, so
// a busy server trims only while its load falls and an idle one never.
// Answers 1 when it trimmed.
int memorytrimtick(uint32_t now);
// Asks for a trim at the next tick whatever the sessions do: one piece of
// work freed a lot at once (a group's overview rebuilt, the news history
// compacted).
void memorytrimsoon();
// How many trims ran so far (tests).
unsigned memorytrims();
