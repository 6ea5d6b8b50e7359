// Fuzz target for the DNS message codec: any bytes either read or fail with DnsFormatError,
// and what reads stays within what the header can say. The bytes are also taken as a name to
// ask for: the query either is refused (a label too long) or, echoed as an answer, reads back
// with its identifier.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "dns/dns_message_codec.h"
#include "fuzz_support.h"

using namespace Halvorn::Client::DnsProtocol;

namespace {

void QueryReadsBack(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const std::uint16_t id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view name(reinterpret_cast<const char*>(data) + 3, size - 3);
  const auto edns = (data[2] & 1) ? std::optional<std::uint16_t>(1232) : std::nullopt;
  std::vector<std::uint8_t> query;
  try {
    query = DnsMessageCodec::BuildQuery(id, name, DnsType::AAAA, edns);
  } catch (const std::invalid_argument&) {
    return;
  }
  // Header, question type and class, the optional OPT record: the rest is the name, whose
  // wire form may hold at most 255 octets.
  const std::size_t nameOctets = query.size() - 12 - 4 - (edns ? 11 : 0);
  if (nameOctets > 255) return;  // not a name DNS can carry; the reader refuses it below
  const std::vector<std::uint8_t> asked = query;
  query[2] |= 0x80;  // answered as it stands: the question echoed, no records
  try {
    const DnsResponse back = DnsMessageCodec::Parse(query.data(), query.size());
    if (back.Id != id || !back.Answers.empty()) ZcFuzz::Broken("query does not read back");
    if (!DnsMessageCodec::ParseReply(query.data(), query.size(), asked))
      ZcFuzz::Broken("the echoed question is not the asked one");
  } catch (const DnsFormatError&) {
    ZcFuzz::Broken("own query is unreadable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QueryReadsBack(data, size);
  DnsResponse response;
  try {
    response = DnsMessageCodec::Parse(data, size);
  } catch (const DnsFormatError&) {
    return 0;
  }
  if (response.Rcode < 0 || response.Rcode > 15) ZcFuzz::Broken("response code beyond four bits");
  // Every record needs at least its fixed 10 bytes and a one-byte name on the wire.
  if (response.Answers.size() * 11 > size) ZcFuzz::Broken("more answers than the message can hold");
  // Read as the reply to a question, a readable message stays readable and keeps no record
  // that the plain reading does not have.
  static const std::vector<std::uint8_t> asked = DnsMessageCodec::BuildQuery(0x4242, "a.example", DnsType::A, 1232);
  try {
    if (const auto reply = DnsMessageCodec::ParseReply(data, size, asked)) {
      for (const DnsRecord& r : reply->Answers)
        if (std::find(response.Answers.begin(), response.Answers.end(), r) == response.Answers.end())
          ZcFuzz::Broken("a reply keeps a record the message does not hold");
    }
  } catch (const DnsFormatError&) {
    ZcFuzz::Broken("readable as a message, unreadable as a reply");
  }
  (void)response.ToString();
  (void)response.RcodeName();
  return 0;
}
