#pragma once
// The process runner as a platform facility: the checks run their system tools through
// System.Processes, never through a process-wide runner, so a test's fake reaches only the
// check it was handed to.
#include <memory>

#include "util/process.h"  // IWYU pragma: export

namespace Halvorn::Client::Platform {

// The real runner (posix_spawn in a new process group, the tool's whole tree killed at the
// limit), its limits and waits on `clock`.
std::shared_ptr<Util::ProcessRunner> MakeSystemProcessRunner(std::shared_ptr<Util::Clock> clock);

}  // namespace Halvorn::Client::Platform
