#pragma once
// Knobs of the process runner for its own tests only.

namespace Halvorn::Client::Util::detail {

// Watch children by polling instead of pidfd/kqueue (the path taken on kernels without
// pidfd). Affects runs started afterwards.
void UsePollingExitWatch(bool polling);

}  // namespace Halvorn::Client::Util::detail
