/*
 * Formats a printf-style message into one line and passes it to the installed hook, or to the
 * services' error stream while the hook is null.
 */
#include "store/storedebug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ostream>

#include "core/servicelog.h"

namespace {

// The error stream that the service's debug log receives.
void todebuglog(const char* line)
{
    errlog() << line << '\n';
    errlog().flush();
}

std::atomic<storedebughook> currenthook{nullptr};

} // namespace

void setstoredebughook(storedebughook hook)
{
    currenthook.store(hook);
}

void storedebug(const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 characters is cut; the line still ends in NUL.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    storedebughook hook = currenthook.load();
    (hook ? hook : todebuglog)(line);
}
