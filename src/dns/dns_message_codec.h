#pragma once
// DNS wire format: one question in, the header and the answer section out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Halvorn::Client::DnsProtocol {

enum class DnsType : std::uint16_t {
  A = 1,
  NS = 2,
  CNAME = 5,
  SOA = 6,
  PTR = 12,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  OPT = 41,
};

// The member name ("AAAA"); a code without a member gives "TYPE" and its number.
std::string DnsTypeName(DnsType type);

struct DnsRecord {
  std::string Name;  // owner name, labels joined by "."
  DnsType Type = DnsType::A;
  std::uint32_t Ttl = 0;
  std::string Data;  // the data as text: an address, a name or the joined TXT strings

  bool operator==(const DnsRecord&) const = default;
  std::string ToString() const;
};

struct DnsResponse {
  std::uint16_t Id = 0;
  int Rcode = 0;  // 0-15, the header's response code
  bool Truncated = false;
  bool Authoritative = false;
  std::vector<DnsRecord> Answers;  // wire order, records without usable data left out

  std::string RcodeName() const;
  bool operator==(const DnsResponse&) const = default;
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const DnsRecord& record);
std::ostream& operator<<(std::ostream& os, const DnsResponse& response);

// A reply that cannot be read; what() is one of the parser's fixed messages.
class DnsFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DnsMessageCodec {
  // A query with only RD set and one question; with `ednsUdpSize` an OPT record follows.
  // Throws std::invalid_argument "Label too long: LABEL" for a label of 64 bytes or more, and
  // "Name too long: NAME" for a name of more than 255 octets on the wire.
  static std::vector<std::uint8_t> BuildQuery(std::uint16_t id, std::string_view name, DnsType type,
                                              std::optional<std::uint16_t> ednsUdpSize);

  // Reads the first `length` bytes of `message`; throws DnsFormatError.
  static DnsResponse Parse(const std::uint8_t* message, std::size_t length);

  // The reply to `query` (a message of BuildQuery), read as Parse reads it, but only when it
  // repeats the query's one question: the same name (ASCII letters in any case), type and
  // class. A reply to another question or to none gives nothing (RFC 5452), and the asker
  // waits on as for another id; only a bare header refusing the query (FORMERR, NOTIMP or
  // REFUSED, no question and no answer) is taken without the question. Its answers are those in class IN about the asked name and
  // the names of its CNAME chain; records about other names are dropped. Throws
  // DnsFormatError as Parse does.
  static std::optional<DnsResponse> ParseReply(const std::uint8_t* reply, std::size_t length,
                                               const std::vector<std::uint8_t>& query);

  static std::string RcodeName(int rcode);

 private:
  struct Asked;
  static std::optional<DnsResponse> Read(const std::uint8_t* message, std::size_t length, const Asked* asked);
  static void WriteUInt16(std::vector<std::uint8_t>& out, std::uint16_t value);
  static void WriteName(std::vector<std::uint8_t>& out, std::string_view name);
  static std::string ReadTxt(const std::uint8_t* data, std::size_t length);
};

}  // namespace Halvorn::Client::DnsProtocol
