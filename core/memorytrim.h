// Gives the memory of ended sessions back to the system. What a session
// thread frees stays in glibc's per-thread malloc arenas, so a burst of a few
// thousand sessions would leave hundreds of megabytes resident long after it
// ended; malloc_trim returns the free pages of every arena.
#pragma once

// Called whenever the number of live sessions changed, with the new number.
// Trims once the number has fallen to under half of the highest since the
// last trim (and by more than a few sessions), so a busy server trims only
// while its load falls and an idle one never.
void sessioncountchanged(int live);
// How many trims ran so far (tests).
unsigned memorytrims();
