#include "collectors/interfaces_collector.h"

namespace Halvorn::Client::Collectors {

const Contracts::NetworkInterfaceInfo* InterfaceScan::Primary() const {
  for (const auto& i : Interfaces)
    if (i.Primary) return &i;
  return nullptr;
}

}  // namespace Halvorn::Client::Collectors
