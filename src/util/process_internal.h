#pragma once
// Knobs of the process runner for its own tests only.

namespace Halvorn::Client::Util::detail {

// Watch children by polling instead of pidfd/kqueue (the path taken on kernels without
// pidfd). Affects runs started afterwards.
void UsePollingExitWatch(bool polling);

// Lets tools start again after Proc::EndAllRuns (a test goes on living after it).
void AcceptStartsAgain();

}  // namespace Halvorn::Client::Util::detail
