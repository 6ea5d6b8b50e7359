#include "dns/dns_message_codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "util/utf8.h"

namespace Halvorn::Client::DnsProtocol {

namespace {

// The id, the flags and four counts, two bytes each.
constexpr std::size_t HeaderSize = 12;
// ReadName accepts a pointer to any offset, even its own, so this cap is what ends a loop made of
// pointers alone.
constexpr int MaxJumps = 32;
// RFC 1035: a name is at most 255 octets on the wire, length bytes and the root included.
constexpr std::size_t MaxNameOctets = 255;

// High byte first on any machine: 0x04 0xD0 is 1232. The caller makes sure that both bytes exist.
std::uint16_t ReadUInt16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The casts come before the shifts because a byte of 0x80 or more, shifted by 24, does not fit a
// signed int.
std::uint32_t ReadUInt32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// The family decides whether 4 or 16 bytes are read, so Parse checks the data length first.
std::string AddressText(int family, const std::uint8_t* data) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, data, text, sizeof text)) return {};
  return text;
}

// A name's labels as they are on the wire (bytes, not yet text).
using Labels = std::vector<std::string>;

Labels ReadLabels(const std::uint8_t* message, std::size_t length, std::size_t& position) {
  Labels labels;
  std::size_t cursor = position;
  std::size_t octets = 1;  // the root's zero byte
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (cursor >= length) throw DnsFormatError("Name runs past the end");
    const std::uint8_t c = message[cursor];
    if (c == 0) {
      if (!jumped) position = cursor + 1;
      return labels;
    }
    if (c < 0xC0) {
      if (c >= 64) throw DnsFormatError("Unsupported label type");
      if (cursor + 1 + c > length) throw DnsFormatError("Label runs past the end");
      octets += 1u + c;
      if (octets > MaxNameOctets) throw DnsFormatError("Name too long");
      labels.emplace_back(reinterpret_cast<const char*>(message + cursor + 1), c);
      cursor += 1u + c;
      continue;
    }
    if (cursor + 1 >= length) throw DnsFormatError("Truncated compression pointer");
    if (++jumps > MaxJumps) throw DnsFormatError("Compression loop");
    if (!jumped) position = cursor + 2;
    cursor = static_cast<std::size_t>(c & 0x3F) * 256 + message[cursor + 1];
    jumped = true;
  }
}

// Labels joined by "."; a byte outside ASCII shows as "?".
std::string NameText(const Labels& labels) {
  std::string text;
  for (const std::string& label : labels) {
    if (!text.empty()) text.push_back('.');
    for (const char ch : label) text.push_back(static_cast<unsigned char>(ch) >= 0x80 ? '?' : ch);
  }
  return text;
}

// DNS names compare byte by byte, ignoring the case of ASCII letters only (RFC 4343).
bool SameName(const Labels& a, const Labels& b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&lower](const std::string& x, const std::string& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [&lower](char p, char q) { return lower(p) == lower(q); });
  });
}

constexpr std::uint16_t ClassIn = 1;
// CNAMEs followed from the asked name, as resolvers bound them; the walk stays linear in the
// records however many a reply holds.
constexpr std::size_t MaxChainLinks = 16;

struct Question {
  Labels Name;
  std::uint16_t Type = 0;
  std::uint16_t Class = 0;
};

// What the answer section holds beyond the records' text: owner, class and a CNAME's target,
// one entry per record kept in the response's answers.
struct AnswerWire {
  Labels Owner;
  std::uint16_t Class = 0;
  Labels Target;
};

}  // namespace

// Values cast from the wire need not match a member; type 33 passes the switch and gives "TYPE33".
std::string DnsTypeName(DnsType type) {
  switch (type) {
    case DnsType::A: return "A";
    case DnsType::NS: return "NS";
    case DnsType::CNAME: return "CNAME";
    case DnsType::SOA: return "SOA";
    case DnsType::PTR: return "PTR";
    case DnsType::MX: return "MX";
    case DnsType::TXT: return "TXT";
    case DnsType::AAAA: return "AAAA";
    case DnsType::OPT: return "OPT";
  }
  return "TYPE" + std::to_string(static_cast<unsigned>(type));
}

std::string DnsRecord::ToString() const {
  return "DnsRecord { Name = " + Name + ", Type = " + DnsTypeName(Type) + ", Ttl = " + std::to_string(Ttl) +
         ", Data = " + Data + " }";
}

std::string DnsResponse::RcodeName() const { return DnsMessageCodec::RcodeName(Rcode); }

std::string DnsResponse::ToString() const {
  std::string answers = "[";
  for (std::size_t i = 0; i < Answers.size(); ++i) {
    if (i) answers += ", ";
    answers += Answers[i].ToString();
  }
  answers += "]";
  return "DnsResponse { Id = " + std::to_string(Id) + ", Rcode = " + std::to_string(Rcode) +
         ", Truncated = " + (Truncated ? "True" : "False") + ", Authoritative = " + (Authoritative ? "True" : "False") +
         ", Answers = " + answers + ", RcodeName = " + RcodeName() + " }";
}

std::ostream& operator<<(std::ostream& os, const DnsRecord& record) { return os << record.ToString(); }
std::ostream& operator<<(std::ostream& os, const DnsResponse& response) { return os << response.ToString(); }

void DnsMessageCodec::WriteUInt16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void DnsMessageCodec::WriteName(std::vector<std::uint8_t>& out, std::string_view name) {
  const std::size_t start = out.size();
  const std::string_view whole = name;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (part.empty()) continue;  // "a..b": no empty label
    // Non-ASCII becomes "?", one per UTF-8 sequence as a text decoder would give it.
    std::string label;
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    for (std::size_t i = 0; i < part.size();) {
      if (p[i] < 0x80) {
        label.push_back(static_cast<char>(p[i]));
        ++i;
        continue;
      }
      const auto step = Util::Utf8::Decode(p + i, part.size() - i);
      label.push_back('?');
      i += step.Length;
    }
    if (label.size() >= 64) throw std::invalid_argument("Label too long: " + label);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  // A longer name is no name on the wire; a server would only answer FORMERR.
  if (out.size() - start > MaxNameOctets) throw std::invalid_argument("Name too long: " + std::string(whole));
}

std::vector<std::uint8_t> DnsMessageCodec::BuildQuery(std::uint16_t id, std::string_view name, DnsType type,
                                                      std::optional<std::uint16_t> ednsUdpSize) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  WriteUInt16(out, id);
  WriteUInt16(out, 0x0100);  // RD only
  WriteUInt16(out, 1);       // QDCOUNT
  WriteUInt16(out, 0);       // ANCOUNT
  WriteUInt16(out, 0);       // NSCOUNT
  // The count of additional records must agree with the OPT record written below under the same
  // condition.
  WriteUInt16(out, ednsUdpSize ? 1 : 0);
  WriteName(out, name);
  WriteUInt16(out, static_cast<std::uint16_t>(type));
  WriteUInt16(out, 1);  // IN
  if (ednsUdpSize) {
    out.push_back(0);  // root owner
    WriteUInt16(out, static_cast<std::uint16_t>(DnsType::OPT));
    // An OPT record carries the UDP size in the place of the class, and flags in the place of the
    // TTL.
    WriteUInt16(out, *ednsUdpSize);
    WriteUInt16(out, 0);  // extended RCODE, version
    WriteUInt16(out, 0);  // DO clear, Z
    WriteUInt16(out, 0);  // RDLENGTH
  }
  return out;
}

std::string DnsMessageCodec::ReadTxt(const std::uint8_t* data, std::size_t length) {
  std::string text;
  std::size_t pos = 0;
  while (pos < length) {
    const std::size_t n = data[pos];
    if (pos + 1 + n > length) throw DnsFormatError("TXT string runs past the end");
    // Each string is decoded on its own: a sequence split across two strings is invalid.
    const unsigned char* p = data + pos + 1;
    for (std::size_t i = 0; i < n;) {
      const auto step = Util::Utf8::Decode(p + i, n - i);
      Util::Utf8::Append(text, step.Valid ? step.CodePoint : U'\uFFFD');
      i += step.Length;
    }
    pos += 1 + n;
  }
  return text;
}

// The question a reply must repeat: the one of the query that was sent.
struct DnsMessageCodec::Asked {
  Question Is;
};

DnsResponse DnsMessageCodec::Parse(const std::uint8_t* message, std::size_t length) {
  return *Read(message, length, nullptr);
}

std::optional<DnsResponse> DnsMessageCodec::ParseReply(const std::uint8_t* reply, std::size_t length,
                                                       const std::vector<std::uint8_t>& query) {
  // The query is our own, built by BuildQuery: one question behind the header.
  if (query.size() < HeaderSize || ReadUInt16(query.data() + 4) != 1)
    throw std::invalid_argument("not a query with one question");
  Asked asked;
  std::size_t pos = HeaderSize;
  asked.Is.Name = ReadLabels(query.data(), query.size(), pos);
  if (pos + 4 > query.size()) throw std::invalid_argument("not a query with one question");
  asked.Is.Type = ReadUInt16(query.data() + pos);
  asked.Is.Class = ReadUInt16(query.data() + pos + 2);
  return Read(reply, length, &asked);
}

std::optional<DnsResponse> DnsMessageCodec::Read(const std::uint8_t* message, std::size_t length,
                                                 const Asked* asked) {
  if (length < HeaderSize) throw DnsFormatError("DNS message shorter than its header");
  if (!(message[2] & 0x80)) throw DnsFormatError("Not a response");
  DnsResponse response;
  response.Id = ReadUInt16(message);
  response.Authoritative = (message[2] & 0x04) != 0;
  response.Truncated = (message[2] & 0x02) != 0;
  response.Rcode = message[3] & 0x0F;
  const unsigned questions = ReadUInt16(message + 4);
  const unsigned answers = ReadUInt16(message + 6);

  std::size_t pos = HeaderSize;
  bool ours = questions == 1;
  for (unsigned i = 0; i < questions; ++i) {
    Question q;
    q.Name = ReadLabels(message, length, pos);
    if (pos + 4 > length) throw DnsFormatError("Question runs past the end");
    q.Type = ReadUInt16(message + pos);
    q.Class = ReadUInt16(message + pos + 2);
    pos += 4;
    if (asked)
      ours = ours && q.Type == asked->Is.Type && q.Class == asked->Is.Class && SameName(q.Name, asked->Is.Name);
  }
  // A server that did not take the question up (FORMERR, NOTIMP, REFUSED) may answer with
  // the header alone, as unbound refuses a client; such a reply says nothing about any name.
  const bool headerOnlyRefusal = questions == 0 && answers == 0 &&
                                 (response.Rcode == 1 || response.Rcode == 4 || response.Rcode == 5);
  // Any other reply to another question, or to none, is not the answer (RFC 5452), whatever its id.
  if (asked && !ours && !headerOnlyRefusal) return std::nullopt;

  // Every record takes at least 11 bytes: the reservation is bounded by the length, not the count.
  response.Answers.reserve(std::min<std::size_t>(answers, (length - pos) / 11));
  std::vector<AnswerWire> wire;
  for (unsigned i = 0; i < answers; ++i) {
    DnsRecord record;
    AnswerWire about;
    about.Owner = ReadLabels(message, length, pos);
    record.Name = NameText(about.Owner);
    if (length - pos < 10) throw DnsFormatError("Record header runs past the end");
    record.Type = static_cast<DnsType>(ReadUInt16(message + pos));
    about.Class = ReadUInt16(message + pos + 2);
    record.Ttl = ReadUInt32(message + pos + 4);
    const std::size_t rdlength = ReadUInt16(message + pos + 8);
    pos += 10;
    if (rdlength > length - pos) throw DnsFormatError("Record data runs past the end");
    const std::uint8_t* data = message + pos;
    bool hasData = false;
    switch (record.Type) {
      case DnsType::A:
        if (rdlength == 4) record.Data = AddressText(AF_INET, data), hasData = true;
        break;
      case DnsType::AAAA:
        if (rdlength == 16) record.Data = AddressText(AF_INET6, data), hasData = true;
        break;
      case DnsType::NS:
      case DnsType::CNAME:
      case DnsType::PTR: {
        std::size_t at = pos;
        about.Target = ReadLabels(message, length, at);
        record.Data = NameText(about.Target);
        hasData = true;
        break;
      }
      case DnsType::TXT:
        record.Data = ReadTxt(data, rdlength);
        hasData = true;
        break;
      default: break;
    }
    pos += rdlength;
    if (!hasData) continue;
    response.Answers.push_back(std::move(record));
    if (asked) wire.push_back(std::move(about));
  }
  if (!asked) return response;

  // The answers about the asked name: its own records and those of its CNAME chain, in class
  // IN. A record about any other name is nobody's answer here.
  std::vector<const Labels*> chain{&asked->Is.Name};
  while (chain.size() <= MaxChainLinks) {
    const Labels* next = nullptr;
    for (std::size_t i = 0; i < wire.size() && !next; ++i)
      if (response.Answers[i].Type == DnsType::CNAME && wire[i].Class == ClassIn &&
          SameName(wire[i].Owner, *chain.back()))
        next = &wire[i].Target;
    const auto seen = [next](const Labels* n) { return SameName(*n, *next); };
    if (!next || std::any_of(chain.begin(), chain.end(), seen)) break;  // the end, or a loop
    chain.push_back(next);
  }
  std::vector<DnsRecord> kept;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const auto owns = [&wire, i](const Labels* n) { return SameName(wire[i].Owner, *n); };
    if (wire[i].Class == ClassIn && std::any_of(chain.begin(), chain.end(), owns))
      kept.push_back(std::move(response.Answers[i]));
  }
  response.Answers = std::move(kept);
  return response;
}

// Codes above 5 keep their number, so 9 gives "RCODE9".
std::string DnsMessageCodec::RcodeName(int rcode) {
  switch (rcode) {
    case 0: return "NOERROR";
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    default: return "RCODE" + std::to_string(rcode);
  }
}

}  // namespace Halvorn::Client::DnsProtocol
