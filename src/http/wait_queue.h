// Work that waits until the other work of its thread has had its turn: the
// leftovers of a loop's time, for clients that have just been refused. A
// flood of requests that zolt blocks then queues behind the other clients'
// work instead of ahead of it. Included only by the networking files.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace zolt::http {

// Suspends the calling coroutine behind every other waiter of its thread
// and resumes it after the work that was ready when its turn came: the
// waiters of a thread resume one at a time, one per round of the thread's
// queue of ready work (which polls the connections for new work once per
// round). A thread that has nothing else to do resumes them back to back;
// a busy one gives each round to the other work but for one waiter, so
// that none waits for ever. Waiters still queued when their io_context
// shuts down are destroyed, not resumed.
boost::asio::awaitable<void> WaitBehindOthers();

}  // namespace zolt::http
