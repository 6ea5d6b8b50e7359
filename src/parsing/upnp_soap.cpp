/*
 * Turns a service type and an action name into the two texts of a SOAP request, and turns replies
 * back into fields of the router record. Both builders run the same two checks first, so they
 * accept or refuse the same input. On the way back, ParseSoapResponse flattens a reply into a
 * SoapTable of strings, and FillRouterInfo picks values out of five such tables by argument name.
 * No state is kept between calls; a failure shows as an absent value or an empty table.
 */
#include "parsing/upnp_soap.h"

#include "parsing/upnp_description.h"
#include "parsing/upnp_xml.h"
#include "util/text.h"

#include <charconv>
#include <cmath>

namespace Halvorn::Client::Parsing::UpnpParsers {
namespace {

// Valid UTF-8 without C0 controls, DEL or C1 controls: text that cannot end a header line.
bool IsSafeText(std::string_view text) {
  // Checked before decoding, so that the loop can judge code points. A test on single bytes from
  // 0x80 to 0x9F would also hit the trailing bytes of ordinary non-ASCII letters.
  if (!Util::IsValidUtf8(text)) return false;
  for (const char32_t c : Util::DecodeUtf8(text))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return true;
}

// An ASCII XML name without a prefix: what an action element can be called.
bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    // Digits, "-" and "." count only after the first character: "Get2" passes, "2Get" does not.
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again: "a&b"
// becomes "a&amp;b". Quotes are covered because the result stands inside a quoted attribute.
std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// An argument that is present but empty gives an empty string, not an absent value; only a missing
// name gives none.
std::optional<std::string> Value(const SoapTable& table, std::string_view name) {
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> BuildSoapEnvelope(std::string_view serviceType, std::string_view action) {
  // The action goes into the envelope unescaped, as part of an element name, so it must pass the
  // name check here.
  if (!IsSafeText(serviceType) || !IsPlainName(action)) return std::nullopt;
  std::string text = R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s=")";
  text += SoapEnvelopeNamespace;
  text += R"(" s:encodingStyle=")";
  text += SoapEncodingNamespace;
  text += R"("><s:Body><u:)";
  text += action;
  text += R"( xmlns:u=")";
  text += EscapeXml(serviceType);
  text += R"("></u:)";
  text += action;
  text += "></s:Body></s:Envelope>";
  return text;
}

std::optional<std::string> BuildSoapAction(std::string_view serviceType, std::string_view action) {
  if (!IsSafeText(serviceType) || !IsPlainName(action)) return std::nullopt;
  std::string value = "\"";
  value += serviceType;
  value += "#";
  value += action;
  value += "\"";
  return value;
}

SoapTable ParseSoapResponse(std::string_view xml, std::string_view action) {
  SoapTable table;
  const auto doc = LoadXml(xml);
  if (!doc) return table;
  const std::string wanted = std::string(action) + "Response";
  std::optional<XmlElement> response;
  const XmlElement root = doc->Root();
  if (root.LocalName() == wanted) {
    response = root;
  } else {
    // Descendants leaves out the element it is called on, which is why the root is compared
    // separately above. The search takes the first match in document order.
    for (const auto& element : root.Descendants()) {
      if (element.LocalName() == wanted) {
        response = element;
        break;
      }
    }
  }
  if (!response) return table;
  for (const auto& child : response->Children()) {
    const std::string text = child.Text();
    // When two children share a local name, the later one wins. The table holds its own strings,
    // so it outlives the document.
    table.insert_or_assign(std::string(child.LocalName()), std::string(Util::TrimUnicode(text)));
  }
  return table;
}

std::optional<std::int64_t> ReadLong(const SoapTable& table, std::string_view name) {
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  std::string_view text = Util::TrimAscii(it->second);
  bool negative = false;
  // One sign at most is taken off: "+-5" still has a "-" left and fails the digit check below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Read the magnitude as unsigned so that the most negative value still reads.
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits that do not fit in 64 unsigned bits give an error code here and so read as absent.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // The magnitude 9223372036854775808 is valid only with a minus sign. It has its own case because
  // negating it as a signed value would overflow.
  if (magnitude == kMaxPositive + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<double> ReadTenths(const SoapTable& table, std::string_view name) {
  // Absent and unreadable values pass through as none. A table text of "315" gives 31.5.
  const auto value = ReadLong(table, name);
  if (!value) return std::nullopt;
  // A whole number of tenths divided by ten is already the nearest double to one decimal.
  return static_cast<double>(*value) / 10.0;
}

void FillRouterInfo(Contracts::UpnpRouterInfo& info, const SoapTable& externalAddress, const SoapTable& statusInfo,
                    const SoapTable& connectionType, const SoapTable& linkProperties, const SoapTable& dslInfo) {
  info.WanAddress = Value(externalAddress, "NewExternalIPAddress");
  info.ConnectionStatus = Value(statusInfo, "NewConnectionStatus");
  info.WanUptimeSeconds = ReadLong(statusInfo, "NewUptime");
  info.ConnectionType = Value(connectionType, "NewConnectionType");
  info.AccessType = Value(linkProperties, "NewWANAccessType");
  info.Layer1UpstreamBps = ReadLong(linkProperties, "NewLayer1UpstreamMaxBitRate");
  info.Layer1DownstreamBps = ReadLong(linkProperties, "NewLayer1DownstreamMaxBitRate");
  // An empty table leaves info.Dsl as the caller passed it, whereas the fields above are
  // overwritten even when their value is absent.
  if (dslInfo.empty()) return;
  Contracts::UpnpDslInfo dsl;
  dsl.Status = Value(dslInfo, "NewStatus");
  dsl.UpstreamCurrentKbps = ReadLong(dslInfo, "NewUpstreamCurrRate");
  dsl.DownstreamCurrentKbps = ReadLong(dslInfo, "NewDownstreamCurrRate");
  dsl.UpstreamMaxKbps = ReadLong(dslInfo, "NewUpstreamMaxRate");
  dsl.DownstreamMaxKbps = ReadLong(dslInfo, "NewDownstreamMaxRate");
  dsl.UpstreamSnrDb = ReadTenths(dslInfo, "NewUpstreamNoiseMargin");
  dsl.DownstreamSnrDb = ReadTenths(dslInfo, "NewDownstreamNoiseMargin");
  dsl.UpstreamAttenuationDb = ReadTenths(dslInfo, "NewUpstreamAttenuation");
  dsl.DownstreamAttenuationDb = ReadTenths(dslInfo, "NewDownstreamAttenuation");
  // One entry in the table is enough to get here, so the record can be set with some or all of its
  // fields absent.
  info.Dsl = dsl;
}

}  // namespace Halvorn::Client::Parsing::UpnpParsers
