#pragma once
// SIP OPTIONS request text (with its SDP audio offer) for the SIP probe.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace Halvorn::Client::Parsing::SipMessage {

// One probe's fields; the SIP check fills them, BuildOptions turns them into text.
struct Request {
  boost::asio::ip::address Server;
  std::int32_t ServerPort = 0;
  boost::asio::ip::address Local;
  std::int32_t LocalPort = 0;
  std::string Token;
  std::string ProbeId;
  std::string Branch;
  std::string Tag;
  std::string CallId;
  std::string UserAgent;

  bool operator==(const Request&) const = default;
};

// "Request { Server = ..., ServerPort = ..., ... }"
std::string ToString(const Request& request);
std::ostream& operator<<(std::ostream& out, const Request& request);

// The address as a SIP URI host: dotted IPv4, or "[" compressed IPv6 without zone "]".
std::string HostText(const boost::asio::ip::address& address);

// The media port offered in the SDP body: two above an even local port, one above an odd
// one; 40000 when that lies outside 1024..65534.
std::int32_t MediaPort(std::int32_t localPort);

// The complete OPTIONS request, CRLF line ends, ready to send as UTF-8.
// No message (nullopt) when a text that goes into a header (token, probe id, branch, tag,
// call id, user-agent token) holds a control character or is not valid UTF-8: such a
// text could end the header line and add headers of its own.
std::optional<std::string> BuildOptions(const Request& request);

}  // namespace Halvorn::Client::Parsing::SipMessage
