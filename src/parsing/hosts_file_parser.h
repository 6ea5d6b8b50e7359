#pragma once
// Reader of the hosts file: the entries someone added.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Halvorn::Client::Parsing::HostsFileParser {

// One text per line that maps an address to names other than the standard
// ones (localhost, broadcasthost, ip6-*...): the address, a blank, and those
// names joined by single blanks. Comments after "#" are dropped. At most
// `maxEntries` texts, the first ones of the file.
std::vector<std::string> ParseCustomEntries(std::string_view fileText, std::size_t maxEntries);

}  // namespace Halvorn::Client::Parsing::HostsFileParser
