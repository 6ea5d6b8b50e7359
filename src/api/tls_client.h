#pragma once
// TLS for the HTTP layer: OpenSSL driven directly on the connection's non-blocking socket.
//
// Why not asio::ssl::stream: it costs one reactor round trip per TLS record, and a download
// through it reached 0.37x the throughput of curl on loopback. Here SSL_read and SSL_write
// work the socket themselves and wait through Asio only when the kernel has nothing, so a
// fast body is read many records per wake-up (api_bench.sh compares with curl).
//
// The handshake sends the server name (SNI, names only) and ALPN "http/1.1", validates the
// chain against the context's roots and the name against the certificate. A certificate
// observer, when given, sees the server's certificate, the chain as validation built it and
// every problem found, and decides whether the handshake goes on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancel.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace Halvorn::Client::Api {

class HttpConnection;

// What validation found wrong, as flags (their values are part of the report's codes).
namespace TlsProblem {
inline constexpr unsigned RemoteCertificateNotAvailable = 1;
inline constexpr unsigned RemoteCertificateNameMismatch = 2;
inline constexpr unsigned RemoteCertificateChainErrors = 4;
}  // namespace TlsProblem

// The flag names of `problems` in ascending flag order, joined by "+"; empty for none.
std::string TlsProblemNames(unsigned problems);

// One certificate as the report shows it. Texts are valid UTF-8 with control characters
// escaped; names in the RFC 2253 form, most significant part last ("CN=a.test, O=Org").
struct CertificateFacts {
  std::string Subject;
  std::string Issuer;
  std::optional<std::chrono::sys_seconds> NotAfter;  // UTC, whole seconds (years up to 9999)
  std::string Sha256Hex;  // of the DER form, upper-case hex
  bool SelfIssued = false;  // subject and issuer are the same encoded name (a root, not an intermediate)

  bool operator==(const CertificateFacts&) const = default;
};

// What the observer is shown: the server's certificate (absent when it sent none), the chain
// as validation built it (the server's certificate first, the root or the last element that
// could be found last) and the problems found.
struct CertificateCheck {
  std::optional<CertificateFacts> Server;
  std::vector<CertificateFacts> Chain;
  unsigned Problems = 0;
  std::string Detail;  // OpenSSL's text of the first problem; empty without one
};

// True accepts the certificate, false rejects it and the handshake fails. Runs inside the
// handshake, on a thread of the compute pool (on the loop when the pool has none) while the
// request waits for it: keep it short, never throw, and touch only what the request's own
// coroutine touches (nothing else runs the request meanwhile).
using CertificateObserver = std::function<bool(const CertificateCheck&)>;

// The client context: the system's roots (which honour SSL_CERT_FILE and SSL_CERT_DIR),
// TLS 1.2 at least, whole records read ahead. Making one reads the root files (tens of ms):
// make it once, lazily, and share it between connections.
class TlsContext {
 public:
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ssl_ctx_st* Native() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

struct TlsSettings {
  std::string ServerName;        // SNI for a name; the name or address checked against the certificate
  CertificateObserver Observer;  // none: standard validation decides alone
};

// Runs the handshake on `connection` (its CPU on the compute pool) and attaches the session to it.
// Failures: HttpRequestError of the secure-connection category whose inner cause is a
// TlsAuthenticationError when the certificate was refused (by validation or the observer),
// else the socket or OpenSSL error (boost::system::system_error); a cancellation throws
// Util::OperationCancelled.
boost::asio::awaitable<void> StartTlsAsync(std::shared_ptr<HttpConnection> connection,
                                           std::shared_ptr<const TlsContext> context, TlsSettings settings,
                                           Util::CancelToken cancel);

}  // namespace Halvorn::Client::Api
