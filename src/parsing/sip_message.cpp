/*
 * Composes a SIP OPTIONS request and its SDP offer by plain concatenation. BuildOptions first
 * checks the text fields, then derives the address forms, builds the body and finally the headers,
 * since Content-Length needs the finished body. The check has to stay ahead of the concatenation,
 * which escapes nothing. ToString is a separate path that shows a Request as record text.
 */
#include "parsing/sip_message.h"

#include "parsing/address_selector.h"
#include "parsing/record_text.h"
#include "util/text.h"

#include <string_view>

namespace Halvorn::Client::Parsing::SipMessage {
namespace {

// Valid UTF-8 without C0 controls, DEL or C1 controls: text that cannot end a header line.
bool IsSafeHeaderText(std::string_view text) {
  // Validity is tested before decoding, and the loop then compares code points, not bytes. "À" is
  // stored as C3 80; a byte test would take the 80 for a C1 control, while its code point U+00C0
  // passes.
  if (!Util::IsValidUtf8(text)) return false;
  for (const char32_t c : Util::DecodeUtf8(text))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return true;
}

// The address text without brackets and, for IPv6, without its zone.
std::string PlainAddress(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    // A nonzero scope id would be printed as a "%zone" suffix, which has meaning only on this
    // machine. Clearing it on the local copy turns fe80::1%2 into fe80::1 and leaves the caller's
    // address alone.
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

}  // namespace

std::string HostText(const boost::asio::ip::address& address) {
  if (address.is_v6()) return "[" + PlainAddress(address) + "]";
  return PlainAddress(address);
}

std::int32_t MediaPort(std::int32_t localPort) {
  // 64-bit so that a port near the top of the range cannot overflow.
  const std::int64_t port = (static_cast<std::int64_t>(localPort) + 2) & ~std::int64_t{1};
  // Clearing the lowest bit keeps the port even: 5060 and 5061 both give 5062. 65533 still gives
  // 65534, but 65534 gives 65536 and falls back to 40000.
  if (port < 1024 || port > 65534) return 40000;
  return static_cast<std::int32_t>(port);
}

std::optional<std::string> BuildOptions(const Request& request) {
  const std::string_view agent = request.UserAgent;
  // Only the part before the first space is sent: "Tool/1.2 (x)" gives "Tool/1.2". Without a
  // space, find returns npos and substr takes the whole text.
  const std::string_view agentToken = agent.substr(0, agent.find(' '));
  // One refused field refuses the whole request. Addresses and ports are not listed because they
  // are formatted from typed values; a new text field that goes into a header must be added here.
  for (std::string_view field :
       {std::string_view(request.Token), std::string_view(request.ProbeId), std::string_view(request.Branch),
        std::string_view(request.Tag), std::string_view(request.CallId), agentToken}) {
    if (!IsSafeHeaderText(field)) return std::nullopt;
  }

  const std::string serverHost = HostText(request.Server);
  const std::string localHost = HostText(request.Local);
  // SDP names the address family in its own field and takes the bare address. The URI hosts above
  // need brackets to keep IPv6 colons apart from the port.
  const std::string sdpAddress = PlainAddress(request.Local);
  const std::string addressType = request.Local.is_v6() ? "IP6" : "IP4";
  const std::string localPort = std::to_string(request.LocalPort);

  std::string body;
  body += "v=0\r\n";
  body += "o=zelvracheck 1 1 IN " + addressType + " " + sdpAddress + "\r\n";
  body += "s=ZelvraCheck\r\n";
  body += "c=IN " + addressType + " " + sdpAddress + "\r\n";
  body += "t=0 0\r\n";
  body += "m=audio " + std::to_string(MediaPort(request.LocalPort)) + " RTP/AVP 0\r\n";
  body += "a=rtpmap:0 PCMU/8000\r\n";
  body += "a=sendrecv\r\n";

  std::string text;
  text.reserve(512 + body.size());
  text += "OPTIONS sip:echo@" + serverHost + ":" + std::to_string(request.ServerPort) + " SIP/2.0\r\n";
  text += "Via: SIP/2.0/UDP " + localHost + ":" + localPort + ";branch=" + request.Branch + ";rport\r\n";
  text += "Max-Forwards: 70\r\n";
  text += "From: <sip:zelvracheck@" + localHost + ">;tag=" + request.Tag + "\r\n";
  text += "To: <sip:echo@" + serverHost + ">\r\n";
  text += "Call-ID: " + request.CallId + "@" + localHost + "\r\n";
  text += "CSeq: 1 OPTIONS\r\n";
  text += "Contact: <sip:zelvracheck@" + localHost + ":" + localPort + ">\r\n";
  text += "X-Zelvra-Token: " + request.Token + "\r\n";
  text += "X-Zelvra-Probe: " + request.ProbeId + "\r\n";
  text += "User-Agent: ";
  text += agentToken;
  text += "\r\n";
  text += "Accept: application/sdp\r\n";
  text += "Content-Type: application/sdp\r\n";
  // std::string holds UTF-8 bytes, so its size is the byte length.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The empty line ends the headers. It is not part of the body, so Content-Length does not count
  // it.
  text += "\r\n";
  text += body;
  return text;
}

std::string ToString(const Request& r) {
  return RecordText("Request")
      .AddRaw("Server", AddressText(r.Server))
      .Add("ServerPort", r.ServerPort)
      .AddRaw("Local", AddressText(r.Local))
      .Add("LocalPort", r.LocalPort)
      .AddRaw("Token", r.Token)
      .AddRaw("ProbeId", r.ProbeId)
      .AddRaw("Branch", r.Branch)
      .AddRaw("Tag", r.Tag)
      .AddRaw("CallId", r.CallId)
      .AddRaw("UserAgent", r.UserAgent)
      .Str();
}

std::ostream& operator<<(std::ostream& out, const Request& request) { return out << ToString(request); }

}  // namespace Halvorn::Client::Parsing::SipMessage
