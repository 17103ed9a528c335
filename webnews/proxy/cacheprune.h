// cacheprune: the hourly prune of the proxy cache runs on a thread of its
// own, never on the thread that ended a connection (an event loop, which
// would serve nobody while it walks and unlinks a large cache). One prune
// runs at a time; the web server waits for it before it goes, as the
// prune's log line goes to the server's configuration.
#pragma once

#include <functional>

namespace cacheprune {

// Starts `prune` on the prune's thread and answers true; false, running
// nothing, while an earlier one still runs or when no thread could start.
bool start(std::function<void()> prune);
// Waits until no prune runs.
void wait();

} // namespace cacheprune
