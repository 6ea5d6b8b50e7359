#pragma once
// The interface enumeration on macOS: getifaddrs for names, flags, addresses and link data
// (type, baud rate, MTU, index). The gateways, DNS servers and search domain are no system
// call there: the interface scan reads them from the routing table and the resolver
// configuration with its tools, so these adapters report none. Nothing here is a macOS
// header, so the source is tested anywhere with a scripted link list.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/interface_links.h"
#include "platform/interface_source.h"

namespace Halvorn::Client::Platform {

using IndexOfName = std::function<std::optional<std::int32_t>(const std::string& name)>;

// `indexOf` answers for a link whose entry carries no index (if_nametoindex by default).
std::shared_ptr<InterfaceSource> MakeMacInterfaceSource(LinkLister links = ListSystemLinks,
                                                        IndexOfName indexOf = nullptr);

// The portable type name of a macOS interface type (IFT_*).
std::string MacTypeName(std::optional<int> linkType);

}  // namespace Halvorn::Client::Platform
