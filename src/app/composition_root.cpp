/*
 * Wires the real platform, check-server client, collectors and monitor into the hooks that the app
 * flow calls. One platform object is made up front and shared by all of them, while the client and
 * its family policy are made afresh whenever MakeServices is called, since they depend on the
 * parsed options.
 */
#include "app/composition_root.h"

#include <iostream>

#include "api/happy_eyeballs.h"
#include "app/option_servers.h"
#include "collectors/local_settings.h"
#include "monitor/monitor_mode.h"
#include "platform/clock.h"
#include "platform/program_folders.h"
#include "platform/system.h"

namespace Halvorn::Client {

FlowDeps DefaultFlowDeps() {
  FlowDeps d;
  auto system = Platform::MakeSystem();
  d.System = system;
  d.MakeServices = [system](const CliOptions& options, const std::string& userAgent) {
    // Starts with both families allowed. The connector, the client and the services share this one
    // object.
    auto policy = std::make_shared<Api::FamilyPolicy>(true, true);
    // The connector asks the bundle's resolver, like every other lookup of the run.
    Api::ConnectHook connect = [policy, resolver = system->Lookup, clock = system->Time](
                                   std::string host, std::uint16_t port, Util::CancelToken cancel) {
      // The policy is dereferenced at each connection, not when the hook is made, so earlier
      // SetFamilies calls count.
      return Api::HappyEyeballs::ConnectStreamAsync(std::move(host), port, *policy, std::move(cancel), resolver,
                                                    clock);
    };
    auto api = std::make_shared<Api::CheckApi>(CheckServersOf(options), userAgent, policy, 1.0, std::move(connect),
                                               system->Time);
    // Last use of the policy here, so it may be moved; the connector and the client were given
    // their own copies.
    return MakeCollectorServices(std::move(api), std::move(policy), system);
  };
  d.DescribeOs = [](std::shared_ptr<const Platform::System> s, Util::CancelToken t) {
    return Collectors::DeviceCollector::DescribeOsAsync(std::move(s), t);
  };
  d.Monitor = [](std::shared_ptr<const Platform::System> s, std::chrono::seconds duration, const CliOptions& o,
                 ConsoleUi::Ui& ui, Util::CancelToken stop, Util::CancelToken run) {
    return Monitoring::MonitorMode::RunAsync(std::move(s), duration, WatchServersOf(o), ui, stop, run);
  };
  d.WriteStdout = [](std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed before the state is tested, so that a failed write, such as to a closed pipe, is
    // reported and not left in the buffer.
    std::cout.flush();
    return static_cast<bool>(std::cout);
  };
  d.Places = [folders = system->Folders] { return folders->Locate(); };
  d.OsName = Collectors::DeviceCollector::OsName(system);
  d.TimeZone = system->Time->TimeZoneName();
  return d;
}

}  // namespace Halvorn::Client
