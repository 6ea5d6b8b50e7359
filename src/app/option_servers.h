#pragma once
// The options' servers in the forms the check-server client and the monitor watch take them.
#include "api/server_set.h"
#include "app/cli_options.h"
#include "monitor/watch_servers.h"

namespace Halvorn::Client {

// Server, Server4 and Server6 as the options read them, and the Origin header value.
Api::ServerSet CheckServersOf(const CliOptions& options);

// Server4 and Server6.
Monitoring::WatchServers WatchServersOf(const CliOptions& options);

}  // namespace Halvorn::Client
