#pragma once
// The router's UPnP device description: its maker fields and the services it offers.

#include "util/url.h"
#include "parsing/upnp_xml.h"

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Halvorn::Client::Parsing {

struct UpnpService {
  std::string ServiceType;  // as the description gives it
  Util::Url ControlUrl;     // absolute, http, on the location's host

  bool operator==(const UpnpService&) const = default;
};

struct UpnpDescription {
  std::optional<std::string> Manufacturer;
  std::optional<std::string> ModelName;
  std::optional<std::string> ModelNumber;
  std::optional<std::string> Firmware;
  std::vector<UpnpService> Services;  // document order

  bool operator==(const UpnpDescription&) const = default;
};

std::string ToString(const UpnpService& service);
std::string ToString(const UpnpDescription& description);
std::ostream& operator<<(std::ostream& out, const UpnpService& service);
std::ostream& operator<<(std::ostream& out, const UpnpDescription& description);

namespace UpnpParsers {

// The text as an XML document; none for malformed text or any document type declaration.
std::optional<XmlDocument> LoadXml(std::string_view text);

// The trimmed text of the first direct child with this local name; none when the child is
// missing or its trimmed text is empty.
std::optional<std::string> ChildText(const XmlElement& element, std::string_view localName);

// The description of an Internet gateway device, with control URLs resolved against URLBase
// (or the location) and kept only when they are http on the location's host. None for
// unreadable XML, no root "device", or a device type that is not an Internet gateway device.
std::optional<UpnpDescription> ParseDescription(std::string_view xml, const Util::Url& location);

// For each wanted type in order, the first service whose type begins with it (ignoring case).
std::optional<UpnpService> FindService(const UpnpDescription& description,
                                       std::span<const std::string_view> wantedTypes);

}  // namespace UpnpParsers
}  // namespace Halvorn::Client::Parsing
