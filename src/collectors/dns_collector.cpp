#include "collectors/dns_collector.h"

#include "build_config.h"

namespace Halvorn::Client::Collectors {

const std::vector<std::string>& DnsCollector::WellKnownNames() {
  // Two large public websites (the first is also the DNSSEC control name) and the maker's domain.
  static const std::vector<std::string> names{"www.wikipedia.org", "www.cloudflare.com", Build::MakerDomain};
  return names;
}

}  // namespace Halvorn::Client::Collectors
