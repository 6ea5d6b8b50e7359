#include "parsing/sip_message.h"

#include <string_view>

namespace Halvorn::Client::Parsing::SipMessage {
namespace {

// True when the text is valid UTF-8 without C0 controls, DEL or C1 controls.
bool IsSafeHeaderText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) return false;
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; }
        else return false;
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls (NEL among them)
        i += len;
    }
    return true;
}

// The address text without brackets and, for IPv6, without its zone.
std::string PlainAddress(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        auto v6 = address.to_v6();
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
    if (port < 1024 || port > 65534) return 40000;
    return static_cast<std::int32_t>(port);
}

std::optional<std::string> BuildOptions(const Request& request) {
    const std::string_view agent = request.UserAgent;
    const std::string_view agentToken = agent.substr(0, agent.find(' '));
    for (std::string_view field : {std::string_view(request.Token), std::string_view(request.ProbeId),
                                   std::string_view(request.Branch), std::string_view(request.Tag),
                                   std::string_view(request.CallId), agentToken}) {
        if (!IsSafeHeaderText(field)) return std::nullopt;
    }

    const std::string serverHost = HostText(request.Server);
    const std::string localHost = HostText(request.Local);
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
    text += "\r\n";
    text += body;
    return text;
}

std::string ToString(const Request& r) {
    std::string s = "Request { Server = " + r.Server.to_string();
    s += ", ServerPort = " + std::to_string(r.ServerPort);
    s += ", Local = " + r.Local.to_string();
    s += ", LocalPort = " + std::to_string(r.LocalPort);
    s += ", Token = " + r.Token;
    s += ", ProbeId = " + r.ProbeId;
    s += ", Branch = " + r.Branch;
    s += ", Tag = " + r.Tag;
    s += ", CallId = " + r.CallId;
    s += ", UserAgent = " + r.UserAgent;
    s += " }";
    return s;
}

std::ostream& operator<<(std::ostream& out, const Request& request) { return out << ToString(request); }

}  // namespace Halvorn::Client::Parsing::SipMessage
