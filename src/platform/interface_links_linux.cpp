#include "platform/interface_links_os.h"

namespace Halvorn::Client::Platform {

// Linux keeps the link data in /sys/class/net, which the Linux source reads itself.
void ReadLinkEntry(const ifaddrs&, LinkInfo&) {}

}  // namespace Halvorn::Client::Platform
