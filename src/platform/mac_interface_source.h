#pragma once
// The interface enumeration on macOS: getifaddrs for names, flags, addresses and link data,
// the routing table ("netstat -rn") for the gateways and the resolver configuration
// ("scutil --dns") for the DNS servers and search domain of each interface. Only the link
// list is a macOS system call; the rest runs through the process runner, so the source is
// tested anywhere with captured listings and a scripted link list.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/interface_links.h"
#include "platform/interface_source.h"

namespace Halvorn::Client::Util {
class ProcessRunner;
}

namespace Halvorn::Client::Platform {

using IndexOfName = std::function<std::optional<std::int32_t>(const std::string& name)>;

std::shared_ptr<InterfaceSource> MakeMacInterfaceSource(std::shared_ptr<Util::ProcessRunner> processes,
                                                        LinkLister links = ListSystemLinks,
                                                        IndexOfName indexOf = nullptr);

// The portable type name of a macOS interface type (IFT_*).
std::string MacTypeName(std::optional<int> linkType);

}  // namespace Halvorn::Client::Platform
