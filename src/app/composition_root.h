#pragma once
// The composition root: the real platform, check-server client, checks and monitor that a
// run of the program is made of. Tests build their own FlowDeps from fakes instead.
#include "app/app_flow.h"

namespace Halvorn::Client {

FlowDeps DefaultFlowDeps();

}  // namespace Halvorn::Client
