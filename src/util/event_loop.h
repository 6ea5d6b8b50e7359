#pragma once
// The run's event loop: one io_context, run by one thread of its own. Every coroutine of a run
// (flow, runner, checks, client, monitor) runs there, so they share no state across threads
// and need no strand or lock. Work that is not I/O goes elsewhere and completes back on the
// loop: blocking calls to the offload pool (Offload), the CPU of a TLS handshake to the
// compute pool (Compute).
//
// The loop owns the work started on it: every task (Spawn, a TaskGroup's children) counts as
// live until it ends. EndLoop() ends the loop for good: it cancels what is still live, lets it
// wind down, destroys what will not end, and joins the thread, so that no coroutine runs or
// exists once it returns and the process can end with its destructors.
#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client::Util {

// The loop's executor; the first use starts the loop. Never on the --help/--version path.
asio::any_io_executor LoopExecutor();

// True on the loop's own thread.
bool OnLoopThread();

// Ends the loop (see above). Waits up to `grace` for the cancelled work to end. Idempotent;
// main calls it before it returns, and a static's destructor calls it for processes that do
// not (test programs). Calls made after it start nothing.
void EndLoop(std::chrono::milliseconds grace = std::chrono::seconds(2));

// The tasks that have started on the loop and not ended yet.
std::size_t LiveTasks();

namespace detail {

// The token every task is linked to: cancelled by EndLoop.
CancelToken LoopToken();
// A task's life, counted on the loop thread.
void TaskStarted();
void TaskEnded();

}  // namespace detail

}  // namespace Halvorn::Client::Util
