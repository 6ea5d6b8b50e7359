/*
 * Reduces a proxy listing to one proxy text, or "direct" when no line qualifies. ParseScutil
 * collects the key-value lines first and then looks keys up by name, so their order in the listing
 * matters only for repeated keys. ParseProxyServer reads from the top and returns at the first
 * line that qualifies.
 */
#include "parsing/proxy_parsers.h"

#include <map>

#include "util/text.h"

namespace Halvorn::Client::Parsing::ProxyParsers {

Contracts::ProxyInfo ParseScutil(std::string_view listing) {
  std::map<std::string, std::string, std::less<>> values;
  for (const auto raw : Util::SplitLinesKeepCr(listing)) {
    const auto line = Util::TrimAscii(raw);
    const auto sep = line.find(" : ");
    if (sep == std::string_view::npos) continue;
    // A repeated key keeps its last value.
    values[std::string(Util::TrimAscii(line.substr(0, sep)))] = std::string(Util::TrimAscii(line.substr(sep + 3)));
  }
  const auto find = [&values](std::string_view key) -> const std::string* {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  const auto isOne = [&find](std::string_view key) {
    const auto* v = find(key);
    return v && *v == "1";
  };

  Contracts::ProxyInfo info;
  info.System = "direct";
  // The list order is the preference. An enabled kind without a host passes the turn to the next
  // one.
  for (const std::string kind : {"HTTPS", "HTTP", "SOCKS"}) {
    const auto* host = find(kind + "Proxy");
    if (!isOne(kind + "Enable") || !host || host->empty()) continue;
    std::string text = *host;
    if (const auto* port = find(kind + "Port")) text += ":" + *port;
    if (kind == "SOCKS") text = "socks=" + text;
    info.System = std::move(text);
    break;
  }
  // Independent of the loop above: PacUrl can be set while System stays "direct".
  if (isOne("ProxyAutoConfigEnable")) {
    if (const auto* url = find("ProxyAutoConfigURLString")) info.PacUrl = *url;
  }
  info.AutoDetect = isOne("ProxyAutoDiscoveryEnable");
  return info;
}

bool IsHostLike(std::string_view text) { return text.find_first_of(":=.") != std::string_view::npos; }

std::string ParseProxyServer(std::string_view listing) {
  for (const auto raw : Util::SplitLinesKeepCr(listing)) {
    const auto line = Util::TrimAscii(raw);
    const auto sep = line.find(" :");
    if (sep == std::string_view::npos) continue;
    const auto key = Util::TrimAscii(line.substr(0, sep));
    const auto value = Util::TrimAscii(line.substr(sep + 2));
    if (value.empty()) continue;
    // A "proxy server" label accepts any value that is not empty; other labels need a host-like
    // one. "Bypass" is excluded because its entries, such as "*.local", look like hosts too.
    if (Util::StartsWithIgnoreAsciiCase(key, "proxy server") ||
        (!Util::StartsWithIgnoreAsciiCase(key, "bypass") && IsHostLike(value)))
      return std::string(value);
  }
  return "direct";
}

}  // namespace Halvorn::Client::Parsing::ProxyParsers
