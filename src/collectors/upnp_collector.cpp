#include "collectors/upnp_collector.h"

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/happy_eyeballs.h"
#include "api/http_client.h"
#include "contract/report.h"
#include "parsing/upnp_parsers.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/task_group.h"
#include "util/cancel.h"
#include "util/text.h"

namespace Halvorn::Client::Collectors {

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using Parsing::UpnpParsers::SoapTable;
namespace Upnp = Parsing::UpnpParsers;

constexpr std::string_view SsdpGroup = "239.255.255.250";
constexpr unsigned short SsdpPort = 1900;
constexpr std::array<std::string_view, 2> SearchTargets{"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                                        "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
constexpr int SearchMx = 2;
// A datagram sent with TTL 2 can be forwarded by one router at most.
constexpr int MulticastTtl = 2;
// Must stay above SearchMx: devices may delay their reply by up to that many seconds, so 3 s of
// listening leaves 1 s for the slowest to arrive.
constexpr std::chrono::milliseconds ListenTime = 3000ms;
constexpr std::size_t ReceiveBuffer = 4096;
constexpr std::size_t MaxLocations = 3;
constexpr std::chrono::milliseconds ConnectLimit = 3000ms;
constexpr std::chrono::milliseconds RequestLimit = 3000ms;
constexpr std::uint64_t MaxBody = 262144;

constexpr std::array<std::string_view, 2> ConnectionTypes{"urn:schemas-upnp-org:service:WANIPConnection",
                                                          "urn:schemas-upnp-org:service:WANPPPConnection"};
constexpr std::array<std::string_view, 1> LinkTypes{"urn:schemas-upnp-org:service:WANCommonInterfaceConfig"};
constexpr std::array<std::string_view, 1> DslTypes{"urn:schemas-upnp-org:service:WANDSLInterfaceConfig"};

// The client for the router: no proxy, no redirects followed, a 3 s connect limit, bodies of at
// most 256 KiB read into memory; its limits run on `clock`.
std::shared_ptr<Api::HttpClient> MakeRouterClient(std::shared_ptr<Util::Clock> clock,
                                                  std::shared_ptr<Platform::Resolver> resolver) {
  Api::HttpClientSettings settings;
  settings.Time = clock;
  settings.MaxRedirects = 0;
  settings.MaxBufferedBody = MaxBody;
  settings.Connect = [clock, resolver](std::string host, std::uint16_t port,
                                       Util::CancelToken cancel) -> asio::awaitable<asio::ip::tcp::socket> {
    // Router locations are IPv4 literals on the local network: either family may be tried.
    static const Api::FamilyPolicy anyFamily(true, true);
    auto connect = [host = std::move(host), port, resolver, clock](Util::CancelToken linked) {
      return Api::HappyEyeballs::ConnectStreamAsync(host, port, anyFamily, std::move(linked), resolver, clock);
    };
    try {
      co_return co_await Util::WithTimeout(clock, ConnectLimit, std::move(cancel), std::move(connect));
    } catch (const Util::TimeoutError&) {
      throw Api::HttpRequestError(Api::HttpFailureCategory::Connection, "The connection timed out.");
    }
  };
  return std::make_shared<Api::HttpClient>(std::move(settings));
}

// One request under the whole-request limit. None on an HTTP failure or the limit; the step's
// cancellation passes through.
asio::awaitable<std::optional<Api::HttpResponse>> SendBounded(std::shared_ptr<Util::Clock> clock,
                                                              std::shared_ptr<Api::HttpClient> http,
                                                              Api::HttpRequest request, Util::CancelToken cancel) {
  auto send = [http, request = std::move(request)](Util::CancelToken linked) mutable {
    return http->SendAsync(std::move(request), std::move(linked));
  };
  try {
    co_return co_await Util::WithTimeout(std::move(clock), RequestLimit, std::move(cancel), std::move(send));
  } catch (const Util::TimeoutError&) {
  } catch (const Api::HttpRequestError&) {
  } catch (const boost::system::system_error&) {
  }
  co_return std::nullopt;
}

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::vector<std::string> AddressTexts(const Contracts::NetworkInterfaceInfo& info) {
  return Contracts::PresentValues(info.Addresses);
}

std::optional<asio::ip::address_v4> FirstIpv4(const std::vector<std::string>& addressTexts) {
  for (const std::string& text : addressTexts) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(std::string_view(text).substr(0, text.find('/')), ec);
    if (!ec) return address;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Util::Url> UpnpCollector::ChooseLocations(const std::vector<Util::Url>& arrived,
                                                      const std::vector<std::string>& gateways,
                                                      const std::vector<std::string>& addressTexts) {
  std::vector<Util::Url> onGateway;
  std::vector<Util::Url> elsewhere;
  for (const Util::Url& location : arrived) {
    if (!Upnp::IsLocalLocation(location, gateways, addressTexts)) continue;
    bool isGateway = false;
    // Hosts are compared as text, so a location matches only when its host is written exactly like
    // the gateway's address.
    for (const std::string& gateway : gateways) isGateway = isGateway || location.Host == gateway;
    (isGateway ? onGateway : elsewhere).push_back(location);
  }
  // Joined before the cut, so gateways get the places first: one gateway location and four others
  // leave the gateway and the first two others.
  onGateway.insert(onGateway.end(), elsewhere.begin(), elsewhere.end());
  if (onGateway.size() > MaxLocations) onGateway.resize(MaxLocations);
  return onGateway;
}

asio::awaitable<std::vector<Util::Url>> UpnpCollector::DiscoverAsync(std::shared_ptr<Util::Clock> clock,
                                                                     asio::ip::address_v4 local,
                                                                     Util::CancelToken cancel) {
  std::vector<Util::Url> locations;
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(local, 0), ec);
  if (!ec) socket.set_option(asio::ip::multicast::outbound_interface(local), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(MulticastTtl), ec);
  if (ec) co_return locations;
  const udp::endpoint group(asio::ip::make_address_v4(SsdpGroup), SsdpPort);
  for (std::string_view target : SearchTargets) {
    std::string search = Upnp::BuildSearch(target, SearchMx);
    socket.send_to(asio::buffer(search), group, 0, ec);
    if (ec) co_return locations;
  }

  auto listen = [&socket, &locations](Util::CancelToken linked) -> asio::awaitable<void> {
    std::string buffer(ReceiveBuffer, '\0');
    for (;;) {
      linked.ThrowIfCancellationRequested();
      udp::endpoint sender;
      auto receive = [&socket, &buffer, &sender](auto done) {
        return socket.async_receive_from(asio::buffer(buffer), sender, done);
      };
      auto [error, n] = co_await Util::AwaitOp(linked, receive);
      if (error == asio::error::operation_aborted) throw Util::OperationCancelled();
      if (error) co_return;  // a socket error ends the listening
      std::string text = Util::ToValidUtf8(std::string_view(buffer.data(), n));
      std::optional<Util::Url> location = Upnp::ParseSearchResponse(text);
      if (location && std::find(locations.begin(), locations.end(), *location) == locations.end())
        locations.push_back(std::move(*location));
    }
  };
  try {
    co_await Util::WithTimeout(std::move(clock), ListenTime, std::move(cancel), std::move(listen));
  } catch (const Util::TimeoutError&) {
  }
  co_return locations;
}

asio::awaitable<SoapTable> UpnpCollector::SoapAsync(std::shared_ptr<Util::Clock> clock,
                                                    std::shared_ptr<Api::HttpClient> http,
                                                    std::optional<Parsing::UpnpService> service, std::string action,
                                                    Util::CancelToken cancel) {
  if (!service) co_return SoapTable{};
  // Both are none when the router's service type could end a header line: nothing is sent then.
  std::optional<std::string> body = Upnp::BuildSoapEnvelope(service->ServiceType, action);
  std::optional<std::string> soapAction = Upnp::BuildSoapAction(service->ServiceType, action);
  if (!body || !soapAction) co_return SoapTable{};
  Api::HttpRequest request;
  request.Method = "POST";
  request.Url = service->ControlUrl;
  request.Body = std::move(*body);
  request.ContentType = std::string(Upnp::SoapMediaType);
  request.Headers.emplace_back("SOAPAction", std::move(*soapAction));
  std::optional<Api::HttpResponse> response =
      co_await SendBounded(std::move(clock), std::move(http), std::move(request), cancel);
  if (!response || !IsSuccess(response->Status)) co_return SoapTable{};
  co_return Upnp::ParseSoapResponse(response->Body, action);
}

asio::awaitable<std::optional<Contracts::UpnpRouterInfo>> UpnpCollector::CollectAsync(
    std::shared_ptr<const Platform::System> system, InterfaceScan scan, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  const Contracts::NetworkInterfaceInfo* primary = scan.Primary();
  if (!primary) co_return std::nullopt;
  const std::vector<std::string> addressTexts = AddressTexts(*primary);
  std::optional<asio::ip::address_v4> local = FirstIpv4(addressTexts);
  if (!local) co_return std::nullopt;  // discovery is IPv4 only
  std::vector<std::string> gateways;
  for (const auto& gateway : scan.GatewayAddresses)
    if (gateway.is_v4()) gateways.push_back(gateway.to_string());

  std::shared_ptr<Util::Clock> clock = Platform::ClockOf(system.get());
  std::vector<Util::Url> arrived = co_await DiscoverAsync(clock, *local, cancel);
  std::vector<Util::Url> candidates = ChooseLocations(arrived, gateways, addressTexts);
  if (candidates.empty()) co_return std::nullopt;

  std::shared_ptr<Api::HttpClient> http = MakeRouterClient(clock, system ? system->Lookup : nullptr);
  std::optional<Parsing::UpnpDescription> description;
  for (const Util::Url& location : candidates) {
    Api::HttpRequest request;
    request.Url = location;
    std::optional<Api::HttpResponse> response = co_await SendBounded(clock, http, std::move(request), cancel);
    if (!response || !IsSuccess(response->Status)) continue;
    description = Upnp::ParseDescription(response->Body, location);
    if (description) break;
  }
  if (!description) co_return std::nullopt;

  Contracts::UpnpRouterInfo info;
  info.Manufacturer = description->Manufacturer;
  info.ModelName = description->ModelName;
  info.ModelNumber = description->ModelNumber;
  info.Firmware = description->Firmware;
  auto connection = Upnp::FindService(*description, ConnectionTypes);
  auto link = Upnp::FindService(*description, LinkTypes);
  auto dsl = Upnp::FindService(*description, DslTypes);

  // The five actions at once over the one client; each gives its own table.
  const std::array<std::pair<const char*, const std::optional<Parsing::UpnpService>*>, 5> actions{{
      {"GetExternalIPAddress", &connection},
      {"GetStatusInfo", &connection},
      {"GetConnectionTypeInfo", &connection},
      {"GetCommonLinkProperties", &link},
      {"GetInfo", &dsl},
  }};
  auto ask = [clock, http](std::pair<const char*, std::optional<Parsing::UpnpService>> action,
                           Util::CancelToken token) {
    return SoapAsync(clock, http, std::move(action.second), action.first, std::move(token));
  };
  std::vector<std::pair<const char*, std::optional<Parsing::UpnpService>>> work;
  for (const auto& [name, service] : actions) work.emplace_back(name, *service);
  std::vector<SoapTable> tables = co_await Util::WhenAllOf(std::move(work), std::move(ask), cancel);
  Upnp::FillRouterInfo(info, tables[0], tables[1], tables[2], tables[3], tables[4]);
  co_return info;
}

}  // namespace Halvorn::Client::Collectors
