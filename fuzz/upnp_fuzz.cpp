// Fuzz target for the router's texts: the first byte chooses the XML reader (with a walk over
// every element), the device description, a SOAP reply, an SSDP search reply or a URL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "contract/report.h"
#include "fuzz_support.h"
#include "parsing/upnp_description.h"
#include "parsing/upnp_soap.h"
#include "parsing/upnp_ssdp.h"
#include "parsing/upnp_xml.h"
#include "util/url.h"

namespace {

using namespace Halvorn::Client;
using namespace Halvorn::Client::Parsing;

// The accessor results are discarded on purpose: calling them on each element makes the fuzzer run
// their code, and the two checks after the loop hold the properties.
void Xml(std::string_view text) {
  const auto doc = XmlDocument::Load(text);
  if (!doc) return;
  const XmlElement root = doc->Root();
  std::size_t seen = 0;
  for (const XmlElement& e : root.Descendants()) {
    (void)e.LocalName();
    (void)e.NamespaceUri();
    (void)e.Children();
    ++seen;
  }
  if (seen > XmlDocument::MaxNodes) ZcFuzz::Broken("more elements than the node bound");
  // Sizes are in bytes. Decoding may shrink text but must not grow it: the reference &amp; takes
  // five bytes and yields one.
  if (root.Text().size() > text.size()) ZcFuzz::Broken("more text than the document holds");
}

void Description(std::string_view text) {
  // Parsed once, on the first call, and dereferenced unchecked, so the literal must stay a URL
  // that ParseHttpUrl accepts.
  static const Util::Url location = *Util::ParseHttpUrl("http://192.168.1.1:5000/rootDesc.xml");
  const auto description = UpnpParsers::ParseDescription(text, location);
  if (!description) return;
  for (const auto& service : description->Services) {
    if (service.ControlUrl.Scheme != "http") ZcFuzz::Broken("control URL is not http");
    if (service.ControlUrl.Host != location.Host) ZcFuzz::Broken("control URL leaves the location's host");
  }
  (void)ToString(*description);
}

void Soap(std::string_view text) {
  // The order is fixed: tables[i] holds the reply read for Actions[i], and FillRouterInfo takes
  // the tables by position.
  static constexpr std::array<std::string_view, 5> Actions = {
      "GetExternalIPAddress", "GetStatusInfo", "GetConnectionTypeInfo", "GetCommonLinkProperties", "GetInfo"};
  std::array<UpnpParsers::SoapTable, 5> tables;
  for (std::size_t i = 0; i < Actions.size(); ++i) {
    // The same text is read once for each action, so one input exercises all five names.
    tables[i] = UpnpParsers::ParseSoapResponse(text, Actions[i]);
    // Names come from the table itself, so both number readers look up entries that exist,
    // whatever their text.
    for (const auto& [name, value] : tables[i]) {
      (void)UpnpParsers::ReadLong(tables[i], name);
      (void)UpnpParsers::ReadTenths(tables[i], name);
    }
  }
  Halvorn::Contracts::UpnpRouterInfo info;
  UpnpParsers::FillRouterInfo(info, tables[0], tables[1], tables[2], tables[3], tables[4]);
}

void Ssdp(std::string_view text) {
  const auto location = UpnpParsers::ParseSearchResponse(text);
  if (!location) return;
  if (location->Scheme != "http") ZcFuzz::Broken("search reply location is not http");
  // The gateway lies inside the first address's /24 network. The verdict is discarded, so either
  // answer passes.
  static const std::array<std::string, 1> gateways = {"192.168.1.1"};
  static const std::array<std::string, 2> addresses = {"192.168.1.20/24", "10.0.0.7/8"};
  (void)UpnpParsers::IsLocalLocation(*location, gateways, addresses);
}

// The router's URLs (LOCATION, URLBase, controlURL) as the check reads and resolves them; a
// request target never carries a byte that could break the request line.
void Urls(std::string_view text) {
  // Accepts bytes 0x21 to 0x7e only.
  auto safeTarget = [](const Util::Url& url) {
    for (char c : url.RequestTarget()) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7f) ZcFuzz::Broken("request target holds a blank, control or non-ASCII byte");
    }
  };
  static const Util::Url base = *Util::ParseHttpUrl("http://192.168.1.1:5000/desc/root.xml");
  (void)Util::ParseAbsoluteUrl(text);
  (void)Util::ParseOptionUrl(text);
  if (const auto url = Util::ParseHttpUrl(text)) safeTarget(*url);
  if (const auto resolved = Util::ResolveUrl(base, text)) (void)resolved->RequestTarget();
  // Here the text is not parsed first, so any byte, a line break included, reaches
  // WithRequestTarget.
  safeTarget(Util::WithRequestTarget(base, text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, text] = ZcFuzz::Select(data, size);
  // A selector of 7 gives 2, the SOAP reader. Changing the modulus redirects saved inputs to other
  // readers.
  switch (selector % 5) {
    case 0: Xml(text); break;
    case 1: Description(text); break;
    case 2: Soap(text); break;
    case 3: Ssdp(text); break;
    case 4: Urls(text); break;
  }
  // Text that a reader rejects is an ordinary outcome and also ends here.
  return 0;
}
