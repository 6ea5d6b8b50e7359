#include "collectors/sites_collector.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "api/header_values.h"
#include "api/http_client.h"
#include "collectors/local_settings.h"
#include "contract/report.h"
#include "parsing/ip_literal.h"
#include "util/async.h"
#include "util/task_group.h"
#include "platform/resolver.h"
#include "platform/system.h"
#include "util/cancel.h"
#include "util/rtt_stats.h"
#include "util/socket_errors.h"
#include "util/stopwatch.h"
#include "util/text.h"
#include "util/url.h"

namespace Halvorn::Client::Collectors {

namespace {

using Contracts::SiteCheck;
using Address = asio::ip::address;
using tcp = asio::ip::tcp;
using Resolution = SitesCollector::Resolution;

constexpr std::uint16_t HttpsPort = 443;
constexpr std::size_t AddressesTried = 2;  // of each family's resolution, in the resolver's order

// ---- the system resolver -----------------------------------------------------------------------

struct LookupAnswer {
  std::vector<Address> Addresses;
  // Also set when the lookup succeeds without addresses, so an empty list always comes with a
  // code.
  std::optional<int> Code;  // the portable code of a resolver failure
};

// The bundle's system resolver for one family alone (on the offload pool). The one place
// this collector asks the resolver.
asio::awaitable<LookupAnswer> LookupFamilyAsync(std::shared_ptr<const Platform::System> system, std::string host,
                                                int family, Util::CancelToken cancel) {
  // Held by this frame: an abandoned lookup may outlive the bundle.
  auto resolver = Platform::OrSystemResolver(system ? system->Lookup : nullptr);
  const Platform::LookupResult found = co_await resolver->ResolveAsync(std::move(host), family, std::move(cancel));
  LookupAnswer out;
  if (found.Failure) {
    out.Code = found.Failure->Code.value_or(Util::SocketCode::NoRecovery);
    co_return out;
  }
  // Only addresses of the family: an IPv4-mapped AAAA answer would be checked over IPv4
  // and recorded as IPv6; without another address it is a name without AAAA.
  for (const Address& a : found.Addresses)
    if (Parsing::IsOfFamily(a, family)) out.Addresses.push_back(a);
  if (out.Addresses.empty()) out.Code = Util::SocketCode::NoData;
  co_return out;
}

// ---- failures ------------------------------------------------------------------------------------

// How a socket failure met in a failure's chain is named; `Staged` puts the stage in front.
struct SocketRule {
  int Code;
  const char* Name;
  bool Staged;
};
constexpr SocketRule SocketRules[] = {
    {Util::SocketCode::NetworkUnreachable, "unreachable", false},
    {Util::SocketCode::HostUnreachable, "unreachable", false},
    {Util::SocketCode::ConnectionReset, "-reset", true},
    {Util::SocketCode::TimedOut, "-timeout", true},
    {Util::SocketCode::ConnectionRefused, "refused", false},
};
// Every other socket code: stage + ":" + its shared name (tcp:blocked for 10013).

std::string SocketCodeName(int code, std::string_view stage) {
  // At stage "tls", TimedOut gives "tls-timeout", while ConnectionRefused gives plain "refused" at
  // any stage.
  for (const auto& rule : SocketRules)
    if (rule.Code == code) return rule.Staged ? std::string(stage) + rule.Name : std::string(rule.Name);
  return std::string(stage) + ":" + Util::SocketErrorName(code);
}

// The decision of one link of the chain: a socket failure or a refused certificate.
std::optional<std::string> Decide(const std::exception& e, std::string_view stage) {
  // An empty result means that this link does not decide, and FailureCode goes on to the next
  // cause.
  if (auto* s = dynamic_cast<const Api::SocketException*>(&e)) return SocketCodeName(s->Code(), stage);
  if (dynamic_cast<const Api::TlsAuthenticationError*>(&e)) return std::string("tls:handshake-failed");
  // A system error decides only if it maps to a portable socket code other than 0; otherwise the
  // link stays undecided.
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    if (auto code = Util::PortableSocketCode(se->code()); code && *code != 0) return SocketCodeName(*code, stage);
  return std::nullopt;
}

// The name of an error's kind when it reaches the check outside an HTTP request failure.
std::string KindName(const std::exception& e) {
  if (dynamic_cast<const Api::SocketException*>(&e)) return "SocketException";
  if (dynamic_cast<const Api::TlsAuthenticationError*>(&e)) return "AuthenticationException";
  // A system error with a portable socket code gets the same name as a SocketException, so the
  // record does not depend on which type carried the failure.
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    return Util::PortableSocketCode(se->code()).value_or(0) != 0 ? "SocketException" : "IOException";
  return "IOException";
}

// True for the failures the check records (the others fail the whole collection).
bool IsCheckFailure(const std::exception& e) {
  // A std::bad_alloc, for example, matches none of these: CheckAsync rethrows it, and through
  // Collection::Finish it stops the other hosts as well.
  return dynamic_cast<const Api::HttpRequestError*>(&e) || dynamic_cast<const Api::SocketException*>(&e) ||
         dynamic_cast<const Api::TlsAuthenticationError*>(&e) ||
         dynamic_cast<const boost::system::system_error*>(&e) != nullptr;
}

// ---- one check -------------------------------------------------------------------------------------

// What the connect step, the certificate observer and the check share.
struct CheckContext {
  // The step in progress, used to name a failure, whereas Record.StageReached is the last step
  // completed. During the TLS handshake they are "tls" and "tcp".
  std::string Stage = "tcp";
  SiteCheck Record;
  std::string Host;
  Resolution Family;
  // Times the connect step first and is restarted for the TLS handshake.
  Util::Stopwatch StageWatch;
  // Runs from the end of the handshake and is restarted before a second request.
  Util::Stopwatch HttpWatch;

  // The first error stays. The exact certificate problem noted by ObserveCertificate is thus not
  // replaced by the general failure that follows the refusal.
  void SetError(std::string code) {
    if (!Record.Error) Record.Error = std::move(code);
  }
};

// The connect step: the first two addresses in turn, each without a limit of its own.
asio::awaitable<tcp::socket> ConnectStep(std::shared_ptr<CheckContext> ctx, std::uint16_t port,
                                         Util::CancelToken cancel) {
  ctx->Stage = "tcp";
  ctx->StageWatch.Restart();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<int> lastCode;
  const std::size_t tries = std::min(ctx->Family.Addresses.size(), AddressesTried);
  for (std::size_t i = 0; i < tries; ++i) {
    const Address address = ctx->Family.Addresses[i];
    cancel.ThrowIfCancellationRequested();
    tcp::socket socket(ex);
    const tcp::endpoint endpoint(address, port);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (!ec) {
      auto connect = [&socket, &endpoint](auto done) { return socket.async_connect(endpoint, done); };
      std::tie(ec) = co_await Util::AwaitOp(cancel, connect);
    }
    if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
    if (!ec) {
      ctx->Record.ConnectedAddress = address.to_string();
      ctx->Record.ConnectMs = Util::ElapsedMs(ctx->StageWatch);
      ctx->Record.StageReached = "tcp";
      ctx->Stage = "tls";
      ctx->StageWatch.Restart();
      co_return socket;
    }
    lastCode = Util::PortableSocketCode(ec);
    if (!lastCode || *lastCode == 0) lastCode = Util::SocketCode::HostUnreachable;
  }
  throw Api::SocketException(lastCode.value_or(Util::SocketCode::HostUnreachable));
}

// The certificate observer: fills the certificate members and refuses any problem.
bool ObserveCertificate(CheckContext& ctx, const Api::CertificateCheck& check) {
  if (check.Chain.size() > 1) {
    const auto& root = check.Chain.back();
    ctx.Record.CertificateRoot = SitesCollector::Truncate(root.Subject);
    ctx.Record.CertificatePrivateRoot = TrustStore::IsPrivateRoot(root.Sha256Hex, root.SelfIssued);
  }
  if (check.Server) {
    ctx.Record.CertificateSubject = check.Server->Subject;
    ctx.Record.CertificateIssuer = check.Server->Issuer;
    if (check.Server->NotAfter)
      ctx.Record.CertificateExpiresUtc = Contracts::Instant::FromTimePoint(*check.Server->NotAfter);
  }
  if (check.Problems == 0) return true;
  ctx.SetError("tls:" + Api::TlsProblemNames(check.Problems));
  return false;
}

// One request on the check's client: the status, with Server and Location noted.
asio::awaitable<int> SendAsync(std::shared_ptr<CheckContext> ctx, std::shared_ptr<Api::HttpClient> client,
                               std::string method, std::string userAgent, Util::CancelToken cancel) {
  Api::HttpRequest request;
  request.Method = std::move(method);
  auto url = Util::ParseHttpUrl("https://" +
                                (ctx->Host.find(':') != std::string::npos ? "[" + ctx->Host + "]" : ctx->Host) + "/");
  // Thrown as a request failure, so that a host name that cannot form a URL fails its own check
  // and not the whole collection.
  if (!url) throw Api::HttpRequestError(Api::HttpFailureCategory::Other, "no request can be made for " + ctx->Host);
  request.Url = std::move(*url);
  // A text that is not a valid product list is left out, and the request goes out without this
  // header.
  if (Api::IsProductList(userAgent)) request.Headers.emplace_back("User-Agent", std::move(userAgent));
  request.Headers.emplace_back("Accept", "text/html,*/*");
  Api::HttpBody response = co_await client->OpenAsync(std::move(request), cancel);
  const auto& headers = response.Headers();
  const auto server = Api::FindHeader(headers, "Server");
  // Server and Location are overwritten even with nothing, so after a HEAD and a GET that were
  // both answered they describe the GET's answer.
  ctx->Record.ServerHeader = server ? SitesCollector::ServerProducts(*server) : std::nullopt;
  const auto location = Api::FindHeader(headers, "Location");
  ctx->Record.Location = location ? SitesCollector::Truncate(Util::ToValidUtf8(*location)) : std::nullopt;
  co_return response.Status();  // the body is never read: the answer is dropped here
}

// Statuses that may reject the HEAD method rather than the page, such as 405 (method not allowed)
// and 501 (not implemented). A 404 or 500 is taken as the answer.
bool AsksAgainWithGet(int status) { return status == 400 || status == 403 || status == 405 || status == 501; }

asio::awaitable<SiteCheck> CheckAsync(std::shared_ptr<Util::Clock> clock, std::shared_ptr<const Api::TlsContext> tls,
                                      std::string host, bool common, int ipVersion, Resolution family,
                                      std::string userAgent, Util::CancelToken cancel) {
  auto ctx = std::make_shared<CheckContext>();
  ctx->Host = host;
  ctx->Family = family;
  SiteCheck& r = ctx->Record;
  r.Host = host;
  r.IpVersion = ipVersion;
  r.ObservedBy = "app";
  r.Common = common;
  r.StageReached = "dns";
  r.Addresses.emplace();
  for (const auto& a : family.Addresses) r.Addresses->push_back(a.to_string());
  r.DnsMs = family.Ms;
  const Util::Stopwatch total;

  Util::CancelSource limited(cancel);
  limited.CancelAfter(std::chrono::duration_cast<std::chrono::milliseconds>(SitesCollector::PerHostLimit), clock);
  ctx->Stage = "tcp";

  Api::HttpClientSettings settings;
  settings.MaxRedirects = 0;
  settings.Tls = std::move(tls);
  settings.Connect = [ctx](std::string, std::uint16_t port, Util::CancelToken t) {
    return ConnectStep(ctx, port, std::move(t));
  };
  settings.Observer = [ctx](const Api::CertificateCheck& check) { return ObserveCertificate(*ctx, check); };
  settings.OnTlsEstablished = [ctx] {
    ctx->Record.TlsMs = Util::ElapsedMs(ctx->StageWatch);
    ctx->Record.StageReached = "tls";
    ctx->Stage = "http";
    ctx->HttpWatch.Restart();
  };
  auto client = std::make_shared<Api::HttpClient>(std::move(settings));

  try {
    int status = co_await SendAsync(ctx, client, "HEAD", userAgent, limited.Token());
    if (AsksAgainWithGet(status)) {
      ctx->HttpWatch.Restart();
      status = co_await SendAsync(ctx, client, "GET", userAgent, limited.Token());
    }
    r.HttpMs = Util::ElapsedMs(ctx->HttpWatch);
    r.HttpStatus = status;
    r.StageReached = "http";
    r.Ok = true;
    r.Error.reset();
  } catch (const Util::OperationCancelled&) {
    if (cancel.IsCancellationRequested()) throw;
    ctx->SetError(ctx->Stage + "-timeout");
  } catch (const std::exception& e) {
    if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
    if (!IsCheckFailure(e)) throw;
    ctx->SetError(SitesCollector::FailureCode(std::current_exception(), ctx->Stage));
  }
  const auto ticks = std::chrono::duration_cast<Contracts::Ticks>(total.Elapsed());
  r.TotalMs = Util::RoundHalfEven(r.DnsMs.value_or(0) + static_cast<double>(ticks.count()) / 10'000.0, 1);
  co_return r;
}

// ---- one host ------------------------------------------------------------------------------------

asio::awaitable<Resolution> ResolveAsync(std::shared_ptr<const Platform::System> system, std::string host, int family,
                                         Util::CancelToken cancel) {
  const Util::Stopwatch watch;
  Util::CancelSource limited(cancel);
  limited.CancelAfter(std::chrono::duration_cast<std::chrono::milliseconds>(SitesCollector::LookupLimit),
                      Platform::ClockOf(system.get()));
  Resolution out;
  try {
    LookupAnswer answer = co_await LookupFamilyAsync(std::move(system), std::move(host), family, limited.Token());
    out.Addresses = std::move(answer.Addresses);
    if (answer.Code) out.Error = SitesCollector::ResolutionCode(*answer.Code);
  } catch (const Util::OperationCancelled&) {
    if (cancel.IsCancellationRequested()) throw;
    out.Addresses.clear();
    out.Error = "dns-timeout";
  }
  out.Ms = Util::ElapsedMs(watch);
  co_return out;
}

asio::awaitable<std::vector<SiteCheck>> CheckHostAsync(std::shared_ptr<const Platform::System> system,
                                                       std::shared_ptr<const Api::TlsContext> tls, std::string host,
                                                       bool common, bool tryIpv6, std::string userAgent,
                                                       Util::CancelToken cancel) {
  // Both families at once, joined by a task group (Asio's `&&` misbehaves under cancellation
  // in Boost 1.81).
  std::vector<int> families{4};
  if (tryIpv6) families.push_back(6);
  auto resolve = [system, host](int family, Util::CancelToken t) {
    return ResolveAsync(system, host, family, std::move(t));
  };
  std::vector<Resolution> lookups = co_await Util::WhenAllOf(std::move(families), resolve, cancel);
  std::shared_ptr<Util::Clock> clock = Platform::ClockOf(system.get());
  Resolution v4 = std::move(lookups[0]);
  Resolution v6 = tryIpv6 ? std::move(lookups[1]) : Resolution{};
  std::vector<SiteCheck> out;
  const bool has4 = !v4.Addresses.empty();
  const bool has6 = !v6.Addresses.empty();
  if (has4 && has6) {
    std::vector<std::pair<int, Resolution>> both{{4, v4}, {6, v6}};
    auto check = [clock, tls, host, common, userAgent](std::pair<int, Resolution> family, Util::CancelToken t) {
      return CheckAsync(clock, tls, host, common, family.first, std::move(family.second), userAgent, std::move(t));
    };
    for (SiteCheck& c : co_await Util::WhenAllOf(std::move(both), check, cancel)) out.push_back(std::move(c));
  } else if (has4 || has6) {
    out.push_back(co_await CheckAsync(clock, tls, host, common, has4 ? 4 : 6, has4 ? v4 : v6, userAgent, cancel));
  } else {
    SiteCheck r;
    r.Host = host;
    r.ObservedBy = "app";
    r.Common = common;
    r.Ok = false;
    r.DnsMs = v4.Ms;
    r.TotalMs = v4.Ms;
    r.Error = v4.Error ? v4.Error : v6.Error ? v6.Error : std::optional<std::string>("no-address");
    out.push_back(std::move(r));
  }
  co_return out;
}

}  // namespace

// ---- the collector's surface -------------------------------------------------------------------

const std::vector<std::string>& SitesCollector::BuiltInSites() {
  static const std::vector<std::string> sites = {
      "login.microsoftonline.com",  // an office suite's sign-in service
      "outlook.office.com",         // its web mail
      "teams.microsoft.com",        // its team chat
      "www.google.com",             // a search engine
      "mail.google.com",            // its web mail
      "www.youtube.com",            // its video site
      "www.apple.com",              // a computer maker
      "www.icloud.com",             // its cloud service
      "www.amazon.com",             // an online shop
      "aws.amazon.com",             // its cloud-computing platform
      "www.cloudflare.com",         // a content-delivery network
      "www.gov.uk",                 // a government service
      "www.usa.gov",                // another government service
      "www.bbc.co.uk",              // a public broadcaster
      "login.xero.com",             // an accounting service's sign-in page
      "zoom.us",                    // a video-meeting service
      "web.whatsapp.com",           // a messaging service's web client
      "www.dropbox.com",            // a file-storage service
      "github.com",                 // a code-hosting site
  };
  return sites;
}

// Named sites come first, marked false, then the built-in ones, marked true. Naming "GitHub.com"
// drops the built-in "github.com", so it is checked once under the given spelling; repeats within
// `named` are kept.
std::vector<std::pair<std::string, bool>> SitesCollector::WorkList(const std::vector<std::string>& named) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& site : named) out.emplace_back(site, false);
  for (const auto& site : BuiltInSites()) {
    const bool listed = std::any_of(named.begin(), named.end(),
                                    [&](const std::string& n) { return Util::EqualsIgnoreAsciiCase(n, site); });
    if (!listed) out.emplace_back(site, true);
  }
  return out;
}

std::optional<std::string> SitesCollector::Truncate(std::optional<std::string_view> text) {
  if (!text || Util::TrimUnicode(*text).empty()) return std::nullopt;
  // Made valid before the cut, so that the limit counts whole code points and does not split a
  // character. The blank test trims, but the text kept is untrimmed.
  const std::string valid = Util::ToValidUtf8(*text);
  return std::string(Util::FirstCodePoints(valid, MaxText));
}

std::optional<std::string> SitesCollector::ServerProducts(std::string_view headerValue) {
  // A header that does not parse as a product list is dropped whole, not kept in part.
  const auto tokens = Api::ProductTokens(Util::TrimAscii(headerValue));
  if (!tokens) return std::nullopt;
  std::string joined;
  for (const auto& token : *tokens) {
    if (!joined.empty()) joined += ' ';
    joined += token;
  }
  return Truncate(joined);
}

std::string SitesCollector::ResolutionCode(int portableCode) {
  switch (portableCode) {
    case Util::SocketCode::HostNotFound: return "nxdomain";
    case Util::SocketCode::TryAgain: return "servfail";
    case Util::SocketCode::NoData: return "no-address";
    default: return "dns:" + Util::SocketErrorName(portableCode);
  }
}

// At stage "tls", a request failure caused by a ConnectionReset gives "tls-reset"; if no cause
// decides, the result is "tls:" and the category's name.
std::string SitesCollector::FailureCode(const std::exception_ptr& error, std::string_view stage) {
  const std::string staged = std::string(stage) + ":";
  std::optional<Api::HttpFailureCategory> category;
  std::exception_ptr next;
  try {
    std::rethrow_exception(error);
  } catch (const Api::HttpRequestError& e) {
    if (auto d = Decide(e, stage)) return *d;
    category = e.Category();
    next = e.Inner();
  } catch (const std::exception& e) {
    // No chain is searched here: a SocketException thrown directly at stage "http" gives
    // "http:SocketException", without its code.
    return staged + KindName(e);  // it reached the check directly
  } catch (...) {
    return staged + "IOException";
  }
  // An HTTP request failure: the first socket failure or refused certificate along its
  // chain of causes decides, else the request failure's category.
  for (int depth = 0; next && depth < 16; ++depth) {
    // At most 16 causes are followed, so even a circular chain ends.
    try {
      std::rethrow_exception(next);
    } catch (const Api::HttpRequestError& e) {
      if (auto d = Decide(e, stage)) return *d;
      next = e.Inner();
    } catch (const std::exception& e) {
      if (auto d = Decide(e, stage)) return *d;
      // Only request failures lead to a further cause; an undecided error of another kind ends the
      // search.
      next = nullptr;
    } catch (...) {
      next = nullptr;
    }
  }
  // The category is set here, because the other two handlers above have already returned.
  return staged + std::string(Api::CategoryName(*category));
}

asio::awaitable<std::vector<SiteCheck>> SitesCollector::CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                     std::vector<std::string> sites, bool tryIpv6,
                                                                     std::string userAgent, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  auto work = WorkList(sites);
  // One TLS context for every check: making it reads the root files, so off the loop.
  auto makeContext = [] { return std::make_shared<const Api::TlsContext>(); };
  std::shared_ptr<const Api::TlsContext> tls = co_await Util::Offload(std::move(makeContext), cancel);

  // At most `Places` hosts at once, results in work-list order; the first failure that is not
  // a check's own ends them all.
  auto check = [system, tls, tryIpv6, userAgent](std::pair<std::string, bool> item, Util::CancelToken t) {
    return CheckHostAsync(system, tls, std::move(item.first), item.second, tryIpv6, userAgent, std::move(t));
  };
  std::vector<std::vector<SiteCheck>> hosts =
      co_await Util::WhenAllOf(std::move(work), std::move(check), std::move(cancel), Places);
  std::vector<SiteCheck> out;
  for (auto& host : hosts) std::move(host.begin(), host.end(), std::back_inserter(out));
  co_return out;
}

std::string ToString(const SitesCollector::Resolution& r) {
  std::string addresses = "[";
  for (std::size_t i = 0; i < r.Addresses.size(); ++i) {
    if (i > 0) addresses += ", ";
    addresses += r.Addresses[i].to_string();
  }
  addresses += "]";
  // Without an error, nothing follows "Error = ", and an empty address list prints as "[]".
  return "Resolution { Addresses = " + addresses + ", Ms = " + Util::ShortestText(r.Ms) +
         ", Error = " + r.Error.value_or("") + " }";
}

}  // namespace Halvorn::Client::Collectors
