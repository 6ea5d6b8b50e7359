#pragma once
// UPnP SOAP texts: the request envelope and SOAPAction value, the reading of a reply into a
// table of argument values, and the copying of the five answers into the router record.

#include "contract/environment_records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Halvorn::Client::Parsing::UpnpParsers {

// Argument name (exact, case-sensitive) to its trimmed text.
using SoapTable = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view SoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view SoapEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
// The envelope is UTF-8 without a byte-order mark; this is the media type it is sent with.
inline constexpr std::string_view SoapMediaType = "text/xml; charset=utf-8";

// The request envelope for an argument-less action, on one line. The service type is
// XML-escaped. None when the service type holds a control character or is not valid UTF-8,
// or the action is not a plain XML name: such an action is not sent.
std::optional<std::string> BuildSoapEnvelope(std::string_view serviceType, std::string_view action);

// The SOAPAction header value: a double quote, the service type, "#", the action, a double
// quote. None on the same conditions as BuildSoapEnvelope, so that no header line can be
// ended or added by the router's text.
std::optional<std::string> BuildSoapAction(std::string_view serviceType, std::string_view action);

// The direct children of the first "<action>Response" element (any depth, any namespace),
// by local name; empty for unreadable XML or when that element is missing.
SoapTable ParseSoapResponse(std::string_view xml, std::string_view action);

// The value as a 64-bit integer (optional sign, ASCII digits, surrounding blanks).
std::optional<std::int64_t> ReadLong(const SoapTable& table, std::string_view name);
// ReadLong divided by 10, rounded to one decimal.
std::optional<double> ReadTenths(const SoapTable& table, std::string_view name);

// Fills the answer fields from the tables of GetExternalIPAddress, GetStatusInfo,
// GetConnectionTypeInfo, GetCommonLinkProperties and the DSL service's GetInfo. A value a
// table lacks is set absent; Dsl is set only when the last table has an entry.
void FillRouterInfo(Contracts::UpnpRouterInfo& info, const SoapTable& externalAddress, const SoapTable& statusInfo,
                    const SoapTable& connectionType, const SoapTable& linkProperties, const SoapTable& dslInfo);

}  // namespace Halvorn::Client::Parsing::UpnpParsers
