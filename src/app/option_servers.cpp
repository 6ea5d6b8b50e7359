/*
 * Copies option fields into separate structs, so that neither the client nor the monitor has to
 * hold on to the options themselves.
 */
#include "app/option_servers.h"

namespace Halvorn::Client {

Api::ServerSet CheckServersOf(const CliOptions& options) {
  Api::ServerSet servers;
  servers.Server = options.Server;
  servers.Server4 = options.Server4;
  servers.Server6 = options.Server6;
  servers.Origin = options.Origin;
  return servers;
}

// Server and Origin are left out.
Monitoring::WatchServers WatchServersOf(const CliOptions& options) {
  Monitoring::WatchServers servers;
  servers.Server4 = options.Server4;
  servers.Server6 = options.Server6;
  return servers;
}

}  // namespace Halvorn::Client
