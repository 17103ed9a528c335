// Where the store's own failures go: one line each, beginning "Could not ",
// to the debug stream. The hook lets the program (or a test) redirect them.
#pragma once

using storedebughook = void (*)(const char* line);

// null restores the default: errlog(), the debug stream of the services.
void setstoredebughook(storedebughook hook);

// Formats one line (without line end) and hands it to the hook.
void storedebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
