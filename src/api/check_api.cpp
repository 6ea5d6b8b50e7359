#include "api/check_api.h"

#include <chrono>
#include <stdexcept>

#include "api/happy_eyeballs.h"
#include "api/header_values.h"
#include "api/http_client.h"
#include "util/url.h"
#include "contract/json.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/text.h"

namespace Halvorn::Client::Api {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {

// Each limit covers one attempt from connecting to the last body byte. A call that falls back to
// the alternate server starts the limit afresh, so DNS at 10 seconds can take about 20 in all.
constexpr Ms StartLimit = 8000ms;
constexpr Ms ProbeLimit = 17000ms;
constexpr Ms ResultLimit = 20000ms;
constexpr Ms DnsLimit = 10000ms;
constexpr Ms SitesLimit = 30000ms;
constexpr Ms AnalyseLimit = 20000ms;
constexpr Ms ShareLimit = 20000ms;
constexpr Ms PingLimit = 2500ms;                        // never scaled
constexpr std::size_t MaxErrorText = 300;               // code points of a server's error text we keep
// 32 MiB, or 33554432 bytes. It bounds answers held in memory by SendRawAsync; probe and download
// bodies are just counted and have no such bound.
constexpr std::uint64_t MaxBufferedBody = 32ull << 20;  // an analysed report is far smaller

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::string HttpCode(int status) { return "http-" + std::to_string(status); }

// The server's error text, valid UTF-8, bounded.
std::string BoundedText(std::string_view text) {
  // The text is made valid before it is counted, since the limit is in code points and not bytes.
  // A text of 300 stays as it is; one of 301 is cut to 300 and gains one closing mark.
  std::string valid = Util::ToValidUtf8(text);
  if (Util::CodePointCount(valid) <= MaxErrorText) return valid;
  return std::string(Util::FirstCodePoints(valid, MaxErrorText)) + "\xe2\x80\xa6";
}

// "http-" + status, with ": " and the server's text when the body is an ApiError with one.
std::string ErrorText(int status, std::string_view body) {
  // An error body need not be JSON, so a failed read falls back to the bare code. Status 503 with
  // the error text "busy" gives "http-503: busy"; with an unreadable body it gives "http-503".
  try {
    auto error = Contracts::Read<Contracts::ApiError>(body);
    if (error && error->Error && !error->Error->empty()) return HttpCode(status) + ": " + BoundedText(*error->Error);
  } catch (const Contracts::JsonError&) {
  }
  return HttpCode(status);
}

// Picks the reader by result type at compile time. Malformed text leaves as JsonError, which
// SendAsync turns into "bad-json".
template <class T>
std::optional<T> Decode(std::string_view body) {
  if constexpr (std::is_same_v<T, StartInfo>) {
    return ReadStartInfo(body);
  } else if constexpr (std::is_same_v<T, Contracts::JsonValue>) {
    auto doc = Contracts::ParseJson(body);
    // A raw document that is the literal null becomes "no value", so callers need not tell an
    // absent value from a present null.
    if (doc.IsNull()) return std::nullopt;
    return doc;
  } else
    return Contracts::Read<T>(body);
}

// Two kinds of bad value are treated differently: one with a line break or NUL is dropped and the
// header stays unset, while any other that is not a product list throws out of the constructor.
// The byte test has to run first to keep that difference.
std::optional<std::string> SafeUserAgent(const std::string& userAgent) {
  // A value that would break the header apart is left out rather than sent.
  for (char c : userAgent)
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
  if (!IsProductList(userAgent)) throw std::invalid_argument("The user agent is not a product list: " + userAgent);
  return userAgent;
}

// How deep the description's own parentheses may nest in the comment; deeper pairs are sent as
// quoted pairs, which keeps well within what readers of product lists take (ours stops at 16).
constexpr int MaxCommentNesting = 8;

// The description as comment text (without the outer parentheses).
std::string CommentText(std::string_view description) {
  const std::u32string text = Util::DecodeUtf8(Util::ToValidUtf8(description));
  // Each parenthesis's partner, or npos when it has none.
  constexpr std::size_t None = std::u32string::npos;
  std::vector<std::size_t> partner(text.size(), None);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'(') {
      open.push_back(i);
    } else if (text[i] == U')' && !open.empty()) {
      partner[i] = open.back();
      partner[open.back()] = i;
      open.pop_back();
    }
  }
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'(' || c == U')') {
      bool kept = partner[i] != None;
      if (kept && c == U'(') {
        if (depth < MaxCommentNesting) {
          ++depth;
        } else {
          partner[partner[i]] = None;  // its closing partner is quoted as well
          kept = false;
        }
      } else if (kept) {
        --depth;
      }
      if (!kept) out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  return out;
}

// An unusable origin counts as none, and BuildRequest then sends no Origin header.
std::optional<std::string> SafeOrigin(const std::optional<std::string>& origin) {
  if (!origin || !IsSafeHeaderValue(*origin)) return std::nullopt;
  return origin;
}

// A server as the client uses it: the URL it was given and, when that is an http(s) URL a
// request can go to, its request form, made once.
struct ServerUrls {
  Util::Url Given;
  std::optional<Util::Url> Request;

  explicit ServerUrls(Util::Url given) : Given(std::move(given)), Request(Util::HttpRequestUrl(Given)) {}

  // No server at all (an empty URL): nothing to fall back on.
  bool Empty() const { return Given == Util::Url{}; }
  // Equal servers have equal keys, however their URLs were written.
  std::string Key() const { return Request ? Request->ToString() : Given.ToString(); }
  // Scheme, host and port; never the user information of a URL that cannot be used.
  std::string Via() const { return Request ? Request->Origin() : Given.Origin(); }
  // The request URL with its path (and query) replaced by `path`.
  std::optional<Util::Url> With(std::string_view path) const {
    if (!Request) return std::nullopt;
    return Util::WithRequestTarget(*Request, path);
  }
};

}  // namespace

// Names the server a result came through, without path or query, so a session token in the path
// does not end up in it.
std::string ViaOf(const std::string& url) {
  auto u = Util::ParseHttpUrl(url);
  return u ? u->Origin() : url;
}

std::string MakeUserAgent(std::string_view version, std::string_view osDescription) {
  std::string product = "ZelvraCheck/";
  for (const char c : version) product += IsTokenChar(static_cast<unsigned char>(c)) ? c : '-';
  if (version.empty()) product += "0.0.0";
  return product + " (" + CommentText(osDescription) + ")";
}

class CheckApi::Impl {
 public:
  Impl(ServerSet s, std::string userAgent, std::shared_ptr<FamilyPolicy> p, double timeScale, ConnectHook connect,
       std::shared_ptr<Util::Clock> c)
      : main(s.Server),
        server4(s.Server4),
        server6(s.Server6),
        origin(SafeOrigin(s.Origin)),
        userAgentText(std::move(userAgent)),
        policy(p ? std::move(p) : std::make_shared<FamilyPolicy>()),
        scale(timeScale > 0 ? timeScale : 1.0),
        clock(c ? std::move(c) : Util::SteadyClock()) {
    HttpClientSettings settings;
    settings.UserAgent = SafeUserAgent(userAgentText);
    settings.Time = clock;  // the pool's lifetimes and reuse window too
    if (connect) {
      settings.Connect = std::move(connect);
    } else {
      settings.Connect = [policy = policy, clock = clock](std::string host, std::uint16_t port,
                                                          Util::CancelToken cancel) {
        return HappyEyeballs::ConnectStreamAsync(std::move(host), port, *policy, std::move(cancel), nullptr, clock);
      };
    }
    http = std::make_shared<HttpClient>(std::move(settings));
  }

  // The servers' request forms are made here, once for the client's life.
  ServerUrls main, server4, server6;
  std::optional<std::string> origin;
  std::string userAgentText;
  std::shared_ptr<FamilyPolicy> policy;
  double scale;
  std::shared_ptr<Util::Clock> clock;  // of every limit
  std::shared_ptr<HttpClient> http;

  // Rounds up, so a tiny scale cannot turn a limit into zero: 8000 ms times 0.0001 is 0.8 and
  // becomes 1 ms.
  Ms Scaled(Ms limit) const {
    return std::chrono::ceil<Ms>(std::chrono::duration<double, std::milli>(static_cast<double>(limit.count()) * scale));
  }

  HttpRequest BuildRequest(std::string method, const Util::Url& url, std::optional<std::string> body) const {
    HttpRequest r;
    r.Method = std::move(method);
    r.Url = url;
    if (origin) r.Headers.emplace_back("Origin", *origin);
    if (body) {
      r.Body = std::move(*body);
      r.ContentType = "application/json; charset=utf-8";
    }
    return r;
  }

  // The single-family server that the policy falls back on, when it is another server.
  const ServerUrls* AlternateServer() const {
    const auto family = policy->Family();
    if (!family) return nullptr;
    const ServerUrls& alternate = *family == 4 ? server4 : server6;
    if (alternate.Empty() || alternate.Key() == main.Key()) return nullptr;
    return &alternate;
  }

  // The request URL is checked before it comes here: `url` is none when the server's URL
  // cannot take a request, which gives Error "error" without one. `notSent`, when given, is set
  // when the call failed before any byte of the request could have left (no name, no
  // connection, no TLS session).
  static asio::awaitable<ApiResult<RawBody>> SendRawAsync(std::shared_ptr<Impl> self, std::string method,
                                                          std::optional<Util::Url> url, std::string via,
                                                          std::optional<std::string> body, Ms limit,
                                                          Util::CancelToken cancel,
                                                          Delivery delivery = Delivery::Repeatable,
                                                          bool* notSent = nullptr) {
    ApiResult<RawBody> r;
    r.Via = std::move(via);
    if (!url) {
      r.Error = "error";
      co_return r;
    }
    Util::CancelSource linked = Util::LimitedSource(cancel, self->Scaled(limit), self->clock);
    try {
      HttpBody response = co_await self->http->OpenAsync(
          self->BuildRequest(std::move(method), *url, std::move(body)), linked.Token(), delivery);
      const int status = response.Status();
      std::string text;
      // The call completes only with the whole body, error bodies included: a body that
      // does not arrive within the limit is a timeout, one that fails on the way a failed
      // request, whatever the status said.
      co_await response.ReadToEndAsync([&text](const char* p, std::size_t n) { text.append(p, n); }, MaxBufferedBody,
                                       linked.Token());
      r.Status = status;
      if (IsSuccess(status))
        r.Value = std::move(text);
      else
        r.Error = ErrorText(status, text);
    } catch (const Util::OperationCancelled&) {
      if (cancel.IsCancellationRequested()) throw;
      r.Status.reset();
      r.Value.reset();
      r.Error = "timeout";
    } catch (const HttpRequestError& e) {
      if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
      r.Status.reset();
      r.Error = ShortErrorCode(std::current_exception());
      if (notSent)
        *notSent = e.Category() == HttpFailureCategory::NameResolution ||
                   e.Category() == HttpFailureCategory::Connection ||
                   e.Category() == HttpFailureCategory::SecureConnection;
    }
    co_return r;
  }

  template <class T>
  static asio::awaitable<ApiResult<T>> SendAsync(std::shared_ptr<Impl> self, std::string method, const ServerUrls& server,
                                                 std::string path, std::optional<std::string> body, Ms limit,
                                                 Util::CancelToken cancel, Delivery delivery = Delivery::Repeatable,
                                                 bool* notSent = nullptr) {
    std::optional<Util::Url> url = server.With(path);
    std::string via = server.Via();
    ApiResult<RawBody> raw = co_await SendRawAsync(self, std::move(method), std::move(url), std::move(via),
                                                   std::move(body), limit, cancel, delivery, notSent);
    ApiResult<T> r;
    r.Status = raw.Status;
    r.Via = raw.Via;
    if (!raw.Value) {
      r.Error = raw.Error;
      co_return r;
    }
    try {
      r.Value = Decode<T>(*raw.Value);  // the literal null: reached, no value, no error
    } catch (const Contracts::JsonError&) {
      r.Error = "bad-json";
    }
    co_return r;
  }

  // A request that stores something (`delivery` not Repeatable) goes to the alternate server
  // only when the first attempt failed before sending it: one that was cut off or ran out of
  // time after it left may have been stored, and the alternate is the same service.
  template <class T>
  static asio::awaitable<ApiResult<T>> ServerCallAsync(std::shared_ptr<Impl> self, std::string method, std::string path,
                                                       std::optional<std::string> body, Ms limit,
                                                       Util::CancelToken cancel,
                                                       Delivery delivery = Delivery::Repeatable) {
    bool notSent = false;
    ApiResult<T> first = co_await SendAsync<T>(self, method, self->main, path, body, limit, cancel, delivery, &notSent);
    if (first.Reached()) co_return first;
    if (delivery != Delivery::Repeatable && !notSent) co_return first;
    const ServerUrls* alternate = self->AlternateServer();  // chosen now: the policy may have changed
    if (!alternate) co_return first;
    ApiResult<T> second = co_await SendAsync<T>(self, method, *alternate, path, body, limit, cancel, delivery);
    if (second.Reached()) co_return second;
    second.Error = first.Error.value_or("") + ", then " + second.Error.value_or("");
    co_return second;
  }

  static asio::awaitable<ApiResult<StartInfo>> Start(std::shared_ptr<Impl> self, Util::Url server,
                                                     Util::CancelToken cancel) {
    const ServerUrls base(std::move(server));
    auto r = co_await SendAsync<StartInfo>(self, "POST", base, "/v1/start", std::nullopt, StartLimit, cancel);
    // The token goes into URL paths, SIP headers and DNS names: one that is not a plain
    // path segment makes the session unusable.
    if (r.Value && r.Value->Token && !r.Value->Token->empty() && !IsValidSessionToken(*r.Value->Token)) {
      r.Value.reset();
      r.Error = "bad-token";
    }
    co_return r;
  }

  static asio::awaitable<ProbeOutcome> Probe(std::shared_ptr<Impl> self, Util::Url server, std::string token,
                                             std::int32_t port, std::int64_t size, Util::CancelToken cancel) {
    ProbeOutcome out;
    if (port < 1 || port > 65535 || size < 0 || !IsValidSessionToken(token)) co_return out;
    auto url = Util::HttpRequestUrl(std::move(server));
    if (!url) co_return out;
    url->Port = static_cast<std::uint16_t>(port);
    HttpRequest request = self->BuildRequest(
        "GET", Util::WithRequestTarget(*url, "/v1/probe/" + token + "/" + std::to_string(size)), std::nullopt);
    request.Close = true;  // each probe on a connection of its own
    Util::CancelSource linked = Util::LimitedSource(cancel, self->Scaled(ProbeLimit), self->clock);
    std::int64_t bytes = 0;
    try {
      HttpBody body = co_await self->http->OpenAsync(std::move(request), linked.Token());
      if (!IsSuccess(body.Status())) co_return out;
      co_await body.ReadToEndAsync([&bytes](const char*, std::size_t n) { bytes += static_cast<std::int64_t>(n); },
                                   std::nullopt, linked.Token());
      out.Bytes = bytes;
      out.Complete = true;
    } catch (const Util::OperationCancelled&) {
      out.Bytes = bytes;
    } catch (const HttpRequestError&) {
      out.Bytes = bytes;
    }
    co_return out;
  }

  static asio::awaitable<ApiResult<Contracts::JsonValue>> Result(std::shared_ptr<Impl> self, Util::Url server,
                                                                 std::string token, Util::CancelToken cancel) {
    const ServerUrls base(std::move(server));
    ApiResult<Contracts::JsonValue> r;
    if (!IsValidSessionToken(token)) {
      r.Via = base.Via();
      r.Error = "bad-token";
      co_return r;
    }
    co_return co_await SendAsync<Contracts::JsonValue>(self, "GET", base, "/v1/result/" + token, std::nullopt,
                                                       ResultLimit, cancel);
  }

  template <class T>
  static asio::awaitable<ApiResult<T>> TokenCall(std::shared_ptr<Impl> self, std::string method, std::string prefix,
                                                 std::string token, std::optional<std::string> body, Ms limit,
                                                 Util::CancelToken cancel) {
    if (!IsValidSessionToken(token)) {
      ApiResult<T> r;
      r.Via = self->main.Via();
      r.Error = "bad-token";
      co_return r;
    }
    co_return co_await ServerCallAsync<T>(self, std::move(method), prefix + token, std::move(body), limit, cancel);
  }

  // The throwing form of the token check, for the transfers that return a bare number and have no
  // result to carry "bad-token".
  static void RequireToken(const std::string& token) {
    if (!IsValidSessionToken(token)) throw std::invalid_argument("the session token is not usable in a URL");
  }

  // The load calls' server must take a request: anything else is the caller's fault.
  static Util::Url LoadUrl(Util::Url server, std::string_view path) {
    auto url = Util::HttpRequestUrl(server);
    if (!url) throw std::invalid_argument("not a server URL: " + server.Origin());
    return Util::WithRequestTarget(std::move(*url), path);
  }

  static asio::awaitable<double> Ping(std::shared_ptr<Impl> self, Util::Url server, Util::CancelToken cancel) {
    Util::CancelSource linked = Util::LimitedSource(cancel, PingLimit, self->clock);
    const auto start = std::chrono::steady_clock::now();
    const Util::Url url = LoadUrl(std::move(server), "/v1/ping");
    HttpResponse response =
        co_await self->http->SendAsync(self->BuildRequest("GET", url, std::nullopt), linked.Token());
    if (!IsSuccess(response.Status)) throw LoadRefusedException(response.Status);
    co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  static asio::awaitable<std::int64_t> Download(std::shared_ptr<Impl> self, Util::Url server, std::string token,
                                                std::function<void(std::int64_t)> progress, Util::CancelToken cancel) {
    RequireToken(token);
    const Util::Url url = LoadUrl(std::move(server), "/v1/load/" + token + "/download");
    HttpBody body = co_await self->http->OpenAsync(self->BuildRequest("GET", url, std::nullopt), cancel);
    if (!IsSuccess(body.Status())) throw LoadRefusedException(body.Status());
    std::int64_t total = 0;
    try {
      co_await body.ReadToEndAsync(
          [&total, &progress](const char*, std::size_t n) {
            total += static_cast<std::int64_t>(n);
            if (progress) progress(static_cast<std::int64_t>(n));
          },
          std::nullopt, cancel);
    } catch (const ResponseEndedError&) {
      // A body cut short: what arrived is the answer, and the caller sees it was short.
    }
    co_return total;
  }

  static asio::awaitable<std::int64_t> Upload(std::shared_ptr<Impl> self, Util::Url server, std::string token,
                                              std::span<const std::uint8_t> payload, Util::CancelToken cancel) {
    RequireToken(token);
    const Util::Url url = LoadUrl(std::move(server), "/v1/load/" + token + "/upload");
    HttpRequest request = self->BuildRequest("POST", url, std::nullopt);
    request.BodyView = payload;
    request.ContentType = "application/octet-stream";
    // Never sent twice: a second copy would count as load the phase never measured.
    HttpResponse response = co_await self->http->SendAsync(std::move(request), cancel, Delivery::Once);
    if (!IsSuccess(response.Status)) throw LoadRefusedException(response.Status);
    const Contracts::JsonValue doc = Contracts::ParseJson(response.Body);
    if (!doc.IsObject()) throw Contracts::JsonError("the upload answer is not a JSON object");
    const Contracts::JsonValue* bytes = doc.Find("bytes");
    if (!bytes) co_return 0;
    auto value = bytes->AsInt64();
    if (!value) throw Contracts::JsonError("the upload answer's \"bytes\" is not a 64-bit integer");
    co_return *value;
  }
};

CheckApi::CheckApi(ServerSet servers, std::string userAgent, std::shared_ptr<FamilyPolicy> policy, double timeScale,
                   ConnectHook connect, std::shared_ptr<Util::Clock> clock)
    : impl_(std::make_shared<Impl>(std::move(servers), std::move(userAgent), std::move(policy), timeScale,
                                   std::move(connect), std::move(clock))) {}

CheckApi::~CheckApi() = default;

// The reference belongs to the shared Impl, so it must not be kept beyond the life of this object.
const FamilyPolicy& CheckApi::Policy() const { return *impl_->policy; }
const std::string& CheckApi::UserAgent() const { return impl_->userAgentText; }

asio::awaitable<ApiResult<StartInfo>> CheckApi::StartAsync(Util::Url server, Util::CancelToken cancel) {
  return Impl::Start(impl_, std::move(server), std::move(cancel));
}

asio::awaitable<ProbeOutcome> CheckApi::ProbeAsync(Util::Url server, std::string token, std::int32_t port,
                                                   std::int64_t size, Util::CancelToken cancel) {
  return Impl::Probe(impl_, std::move(server), std::move(token), port, size, std::move(cancel));
}

asio::awaitable<ApiResult<Contracts::JsonValue>> CheckApi::ResultAsync(Util::Url server, std::string token,
                                                                       Util::CancelToken cancel) {
  return Impl::Result(impl_, std::move(server), std::move(token), std::move(cancel));
}

asio::awaitable<ApiResult<Contracts::DnsProbeResult>> CheckApi::DnsAsync(std::string token, Util::CancelToken cancel) {
  return Impl::TokenCall<Contracts::DnsProbeResult>(impl_, "GET", "/v1/dns/", std::move(token), std::nullopt, DnsLimit,
                                                    std::move(cancel));
}

asio::awaitable<ApiResult<Contracts::SiteCheckResponse>> CheckApi::SitesAsync(std::string token,
                                                                              std::vector<std::string> hosts,
                                                                              Util::CancelToken cancel) {
  Contracts::SiteCheckRequest request;
  // Creates the list even when no hosts are given, so the request then holds an empty list and not
  // an absent one.
  request.Hosts.emplace();
  for (auto& h : hosts) request.Hosts->emplace_back(std::move(h));
  return Impl::TokenCall<Contracts::SiteCheckResponse>(impl_, "POST", "/v1/sites/", std::move(token),
                                                       Contracts::WriteCompact(request), SitesLimit, std::move(cancel));
}

asio::awaitable<ApiResult<Contracts::DiagnosticReport>> CheckApi::AnalyseAsync(Contracts::DiagnosticReport report,
                                                                               Util::CancelToken cancel) {
  // The report is turned into text before the coroutine is made, so the call owns its body and
  // does not refer back to the parameter. No token is needed for this path.
  return Impl::ServerCallAsync<Contracts::DiagnosticReport>(
      impl_, "POST", "/v1/analyse", Contracts::WriteCompact(report), AnalyseLimit, std::move(cancel));
}

asio::awaitable<ApiResult<Contracts::ShareResponse>> CheckApi::ShareAsync(Contracts::DiagnosticReport report,
                                                                          Util::CancelToken cancel) {
  // The stored report is the user's (its reference and delete key come back only once): it is
  // sent at most once, on a connection of its own. The one it would reuse has mostly idled
  // through the upload question, the very time after which servers close idle connections, and
  // a close still on its way cannot be seen before sending.
  return Impl::ServerCallAsync<Contracts::ShareResponse>(impl_, "POST", "/v1/reports", Contracts::WriteCompact(report),
                                                         ShareLimit, std::move(cancel), Delivery::OnceOnNewConnection);
}

asio::awaitable<double> CheckApi::PingAsync(Util::Url server, Util::CancelToken cancel) {
  return Impl::Ping(impl_, std::move(server), std::move(cancel));
}

asio::awaitable<std::int64_t> CheckApi::LoadDownloadAsync(Util::Url server, std::string token,
                                                          std::function<void(std::int64_t)> progress,
                                                          Util::CancelToken cancel) {
  return Impl::Download(impl_, std::move(server), std::move(token), std::move(progress), std::move(cancel));
}

asio::awaitable<std::int64_t> CheckApi::LoadUploadAsync(Util::Url server, std::string token,
                                                        std::span<const std::uint8_t> payload,
                                                        Util::CancelToken cancel) {
  return Impl::Upload(impl_, std::move(server), std::move(token), payload, std::move(cancel));
}

}  // namespace Halvorn::Client::Api
