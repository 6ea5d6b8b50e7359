// The JSON codec instantiated for every record type of the report contract.
#include "contract/json_codec.h"
#include "contract/report_tables.h"

namespace Halvorn::Contracts {

#define ZC_INSTANTIATE(T)                          \
  template std::string WriteCompact<T>(const T&);  \
  template std::string WriteIndented<T>(const T&); \
  template std::optional<T> Read<T>(std::string_view);
ZC_CONTRACT_RECORD_TYPES(ZC_INSTANTIATE)
#undef ZC_INSTANTIATE

}  // namespace Halvorn::Contracts
