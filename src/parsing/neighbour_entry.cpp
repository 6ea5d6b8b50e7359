/*
 * Renders an entry as text through the RecordText builder; the stream operator goes through
 * ToString, so both give the same output.
 */
#include "parsing/neighbour_entry.h"

#include "parsing/address_selector.h"
#include "parsing/record_text.h"

namespace Halvorn::Client::Parsing {

std::string NeighbourEntry::ToString() const {
  return RecordText("NeighbourEntry")
      .AddRaw("Address", AddressText(Address))
      .Add("Interface", Interface)
      .Add("Mac", Mac)
      .Str();
}

std::ostream& operator<<(std::ostream& os, const NeighbourEntry& value) { return os << value.ToString(); }

}  // namespace Halvorn::Client::Parsing
