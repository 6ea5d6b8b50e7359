/*
 * Reads a UPnP device description into a gateway's identity, firmware and callable services.
 * ParseDescription rejects documents that are not for an internet gateway, settles the base URL,
 * then walks the device's descendants once for both firmware and services. FindService later picks
 * from that result by the caller's preference. Missing or blank fields become absent through
 * ChildText, and an unusable service is skipped without failing the document.
 */
#include "parsing/upnp_description.h"

#include "parsing/record_text.h"
#include "util/text.h"

namespace Halvorn::Client::Parsing {

std::string ToString(const UpnpService& s) {
  return RecordText("UpnpService").AddRaw("ServiceType", s.ServiceType).AddRaw("ControlUrl", s.ControlUrl.Text()).Str();
}

std::string ToString(const UpnpDescription& d) {
  std::string services = "[";
  for (std::size_t i = 0; i < d.Services.size(); ++i) {
    if (i) services += ", ";
    services += ToString(d.Services[i]);
  }
  services += "]";
  return RecordText("UpnpDescription")
      .Add("Manufacturer", d.Manufacturer)
      .Add("ModelName", d.ModelName)
      .Add("ModelNumber", d.ModelNumber)
      .Add("Firmware", d.Firmware)
      .AddRaw("Services", services)
      .Str();
}

std::ostream& operator<<(std::ostream& out, const UpnpService& service) { return out << ToString(service); }
std::ostream& operator<<(std::ostream& out, const UpnpDescription& d) { return out << ToString(d); }

namespace UpnpParsers {

std::optional<XmlDocument> LoadXml(std::string_view text) { return XmlDocument::Load(text); }

// Missing and blank elements give the same answer, so callers need only one test for "no value".
std::optional<std::string> ChildText(const XmlElement& element, std::string_view localName) {
  const auto child = element.FirstChild(localName);
  if (!child) return std::nullopt;
  const std::string text = child->Text();
  const auto trimmed = Util::TrimUnicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<UpnpDescription> ParseDescription(std::string_view xml, const Util::Url& location) {
  const auto doc = LoadXml(xml);
  if (!doc) return std::nullopt;
  const XmlElement root = doc->Root();
  const auto device = root.FirstChild("device");
  if (!device) return std::nullopt;

  const auto deviceType = ChildText(*device, "deviceType");
  // The type is searched for as a substring, ignoring ASCII case, so the surrounding URN text and
  // its version number do not matter.
  if (!deviceType || !Util::ContainsIgnoreAsciiCase(*deviceType, "InternetGatewayDevice")) return std::nullopt;

  // The description's own location is the base unless URLBase parses as an absolute URL. An
  // unusable URLBase is ignored.
  Util::Url base = location;
  if (const auto urlBase = ChildText(root, "URLBase")) {
    if (auto parsed = Util::ParseAbsoluteUrl(*urlBase)) base = std::move(*parsed);
  }

  UpnpDescription description;
  description.Manufacturer = ChildText(*device, "manufacturer");
  description.ModelName = ChildText(*device, "modelName");
  description.ModelNumber = ChildText(*device, "modelNumber");

  bool firmwareSeen = false;
  // Walking all descendants rather than direct children also reaches services of devices nested
  // inside this one.
  for (const auto& element : device->Descendants()) {
    const auto name = element.LocalName();
    if (!firmwareSeen && (name == "firmwareVersion" || name == "softwareVersion")) {
      // Set before the text is examined, so the first version element decides even when it is
      // blank; a later one is not used instead.
      firmwareSeen = true;
      const std::string text = element.Text();
      const auto trimmed = Util::TrimUnicode(text);
      if (!trimmed.empty()) description.Firmware = std::string(trimmed);
    }
    if (name != "service") continue;
    auto type = ChildText(element, "serviceType");
    const auto control = ChildText(element, "controlURL");
    if (!type || !control) continue;
    auto resolved = Util::ResolveUrl(base, *control);
    // A router may only send us to itself: another host or scheme is never called.
    if (!resolved || resolved->Scheme != "http" || resolved->Host != location.Host) continue;
    description.Services.push_back(UpnpService{std::move(*type), std::move(*resolved)});
  }
  return description;
}

std::optional<UpnpService> FindService(const UpnpDescription& description,
                                       std::span<const std::string_view> wantedTypes) {
  // The wanted types form the outer loop, so their order outranks document order. With wanted A
  // then B and services B, A, the result is A.
  for (const auto wanted : wantedTypes) {
    for (const auto& service : description.Services) {
      // A prefix match lets a wanted type without its version number accept every version. The
      // service is returned as a copy, independent of the description.
      if (Util::StartsWithIgnoreAsciiCase(service.ServiceType, wanted)) return service;
    }
  }
  return std::nullopt;
}

}  // namespace UpnpParsers
}  // namespace Halvorn::Client::Parsing
