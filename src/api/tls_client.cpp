#include "api/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "api/happy_eyeballs.h"
#include "api/http_connection.h"
#include "api/http_error.h"
#include "platform/trust_store_source.h"
#include "util/async.h"
#include "util/text.h"

namespace Halvorn::Client::Api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Joins the names of the set flags in table order, for example
// "RemoteCertificateNameMismatch+RemoteCertificateChainErrors". No flags give empty text, and bits
// outside the table are ignored.
std::string TlsProblemNames(unsigned problems) {
  static constexpr std::pair<unsigned, const char*> Names[] = {
      {TlsProblem::RemoteCertificateNotAvailable, "RemoteCertificateNotAvailable"},
      {TlsProblem::RemoteCertificateNameMismatch, "RemoteCertificateNameMismatch"},
      {TlsProblem::RemoteCertificateChainErrors, "RemoteCertificateChainErrors"},
  };
  std::string out;
  for (const auto& [flag, name] : Names) {
    if (!(problems & flag)) continue;
    if (!out.empty()) out += '+';
    out += name;
  }
  return out;
}

namespace {

constexpr int TlsReadAhead = 64 * 1024;

// What one handshake's validation noted, reached from OpenSSL's callbacks through the SSL.
struct HandshakeState {
  CertificateObserver Observer;
  CertificateCheck Check;
  // The first problem noted, which also supplies Check.Detail. It is the error OpenSSL is given if
  // the observer refuses.
  int FirstError = X509_V_OK;
};

int StateIndex() {
  // The static reserves one slot for the whole process, and its initialization is thread-safe.
  // Setting and getting must use the same index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Goes from the store to its SSL and from there to the state. The result is null when no state is
// attached, and callers must check for that.
HandshakeState* StateOf(X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  return ssl ? static_cast<HandshakeState*>(SSL_get_ex_data(ssl, StateIndex())) : nullptr;
}

std::string NameText(const X509_NAME* name) {
  if (!name) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  // RFC 2253 escaping with UTF-8 kept as it is, parts separated by ", ".
  const unsigned long flags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV |
                              XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS;
  X509_NAME_print_ex(bio, name, 0, flags);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before BIO_free.
  std::string out(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  BIO_free(bio);
  return Util::ToValidUtf8(out);
}

// Whole seconds of the calendar date, never through time_t or the system clock's nanosecond
// count: a certificate may carry any moment up to 9999-12-31T23:59:59Z ("no expiry").
std::optional<std::chrono::sys_seconds> NotAfterOf(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  namespace chr = std::chrono;
  const chr::year_month_day date{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                 chr::day{static_cast<unsigned>(tm.tm_mday)}};
  if (!date.ok()) return std::nullopt;
  return chr::sys_days{date} + chr::hours{tm.tm_hour} + chr::minutes{tm.tm_min} + chr::seconds{tm.tm_sec};
}

std::string Sha256Of(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  // High half first: the byte 0xAF becomes "AF", and the 32 bytes of the digest become 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += Hex[digest[i] >> 4];
    out += Hex[digest[i] & 15];
  }
  return out;
}

CertificateFacts FactsOf(X509* cert) {
  CertificateFacts f;
  f.Subject = NameText(X509_get_subject_name(cert));
  f.Issuer = NameText(X509_get_issuer_name(cert));
  f.NotAfter = NotAfterOf(cert);
  f.Sha256Hex = Sha256Of(cert);
  f.SelfIssued = Platform::IsSelfIssued(cert);
  return f;
}

// Notes every problem and lets validation go on, so that the observer sees all of them.
int NoteProblem(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  HandshakeState* state = StateOf(store);
  // Without a state there is nowhere to note the problem, so validation stops with a failure.
  if (!state) return 0;
  const int error = X509_STORE_CTX_get_error(store);
  if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
    state->Check.Problems |= TlsProblem::RemoteCertificateNameMismatch;
  else
    state->Check.Problems |= TlsProblem::RemoteCertificateChainErrors;
  // If an unknown issuer is followed by a name mismatch, Problems holds both flags while Detail
  // stays with the issuer.
  if (state->FirstError == X509_V_OK) {
    state->FirstError = error;
    state->Check.Detail = X509_verify_cert_error_string(error);
  }
  // Going on is not acceptance: VerifyChain takes the decision once validation has ended.
  return 1;
}

// The context's validation: standard, unless the handshake has an observer to ask.
int VerifyChain(X509_STORE_CTX* store, void*) {
  HandshakeState* state = StateOf(store);
  if (!state || !state->Observer) return X509_verify_cert(store);
  // Installed just on the observer's path. With this callback X509_verify_cert can return 1 for a
  // bad chain, so its result alone does not prove the chain valid.
  X509_STORE_CTX_set_verify_cb(store, NoteProblem);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    state->Check.Problems |= TlsProblem::RemoteCertificateNotAvailable;
  } else if (X509_verify_cert(store) != 1 && state->FirstError == X509_V_OK) {
    // Validation stopped without naming a problem (an internal failure): a chain error.
    state->Check.Problems |= TlsProblem::RemoteCertificateChainErrors;
    state->FirstError = X509_V_ERR_UNSPECIFIED;
    state->Check.Detail = "the chain could not be validated";
  }
  if (leaf) state->Check.Server = FactsOf(leaf);
  // The chain is borrowed from the store. FactsOf copies what it needs, so the observer's data
  // does not depend on OpenSSL's objects.
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) state->Check.Chain.push_back(FactsOf(sk_X509_value(chain, i)));
  }
  bool accept = false;
  // An exception must not travel through OpenSSL's C frames, so an observer that throws counts as
  // a refusal.
  try {
    accept = state->Observer(state->Check);
  } catch (...) {
    accept = false;
  }
  if (accept) {
    // The noted problems leave their error in the store. Unless it is cleared, a later handshake
    // failure would be blamed on the certificate that was just accepted.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // An observer may refuse a chain without problems. The substitute code makes the verify result
  // differ from X509_V_OK, which is how Handshake recognizes a certificate failure.
  X509_STORE_CTX_set_error(store,
                           state->FirstError != X509_V_OK ? state->FirstError : X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// What one call into the handshake ended with. OpenSSL's error queue and errno belong to the
// thread that made the call, so they are read there, before the loop takes over again.
struct HandshakeStep {
  bool Done = false;
  int Wants = 0;  // SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE: wait on the socket, then again
  long Verify = X509_V_OK;
  int Errno = 0;
  int Error = SSL_ERROR_NONE;
  unsigned long Queued = 0;  // the first error queued by OpenSSL
};

HandshakeStep StepHandshake(SSL* s) {
  HandshakeStep step;
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(s);
  if (r == 1) {
    step.Done = true;
    return step;
  }
  step.Error = SSL_get_error(s, r);
  if (step.Error == SSL_ERROR_WANT_READ || step.Error == SSL_ERROR_WANT_WRITE) {
    step.Wants = step.Error;
    return step;
  }
  step.Errno = errno;
  step.Verify = SSL_get_verify_result(s);
  step.Queued = ERR_get_error();
  ERR_clear_error();
  return step;
}

// The handshake's CPU (key exchange, signatures, the chain's validation and the observer)
// runs on the compute pool while this coroutine waits; the waits for the socket stay on the
// loop. Meanwhile the connection is this coroutine's alone: nothing else of it is touched
// until the step has returned.
asio::awaitable<void> Handshake(std::shared_ptr<HttpConnection> conn, Util::CancelToken cancel) {
  SSL* s = conn->Tls();
  // Every step of this handshake queues where its first did: twelve handshakes begun together
  // end one after another instead of all waiting behind each other's first steps.
  const std::uint64_t order = Util::NextComputeOrder();
  for (;;) {
    cancel.ThrowIfCancellationRequested();
    const HandshakeStep step = co_await Util::Compute([s] { return StepHandshake(s); }, order);
    if (step.Done) co_return;
    if (step.Wants != 0) {
      // OpenSSL stops short also when the connection's read budget is spent; then the
      // handshake yields instead of waiting for a socket that may never become readable again.
      co_await conn->WaitOrYield(step.Wants == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                 cancel);
      continue;
    }
    std::exception_ptr inner;
    std::string detail;
    if (step.Verify != X509_V_OK) {
      detail = std::string("the server's certificate did not validate: ") + X509_verify_cert_error_string(step.Verify);
      inner = std::make_exception_ptr(TlsAuthenticationError(detail));
    } else if (step.Error == SSL_ERROR_SYSCALL && step.Errno != 0) {
      const boost::system::error_code ec(step.Errno, boost::system::system_category());
      detail = ec.message();
      inner = std::make_exception_ptr(boost::system::system_error(ec, "TLS handshake"));
    } else {
      const boost::system::error_code ec(static_cast<int>(step.Queued), asio::error::get_ssl_category());
      detail = step.Queued ? ec.message() : std::string("the connection was closed during the handshake");
      inner = std::make_exception_ptr(boost::system::system_error(ec, "TLS handshake"));
    }
    conn->Reusable = false;
    throw HttpRequestError(HttpFailureCategory::SecureConnection,
                           "The SSL connection could not be established: " + detail, inner);
  }
}

}  // namespace

TlsContext::TlsContext() : ctx_(SSL_CTX_new(TLS_client_method())) {
  if (!ctx_) throw std::runtime_error("no TLS context could be made");
  SSL_CTX_set_default_verify_paths(ctx_);  // the system's roots, or SSL_CERT_FILE / SSL_CERT_DIR
  // With SSL_VERIFY_PEER a failed validation ends the handshake. The callback set next replaces
  // OpenSSL's own chain validation, so VerifyChain has to call X509_verify_cert itself.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, VerifyChain, nullptr);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // Whole records (and more) per read from the socket.
  SSL_CTX_set_read_ahead(ctx_, 1);
  SSL_CTX_set_default_read_buffer_len(ctx_, TlsReadAhead);
  // A write may finish after part of its data, and a repeated write may pass the same bytes from a
  // different address.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

asio::awaitable<void> StartTlsAsync(std::shared_ptr<HttpConnection> conn, std::shared_ptr<const TlsContext> context,
                                    TlsSettings settings, Util::CancelToken cancel) {
  SSL* s = SSL_new(context->Native());
  if (!s) throw HttpRequestError(HttpFailureCategory::SecureConnection, "no TLS session could be made");
  conn->AttachTls(s);
  auto state = std::make_shared<HandshakeState>();
  state->Observer = std::move(settings.Observer);
  SSL_set_ex_data(s, StateIndex(), state.get());
  const std::string& host = settings.ServerName;
  if (!HappyEyeballs::ParseLiteral(host)) {
    SSL_set_tlsext_host_name(s, host.c_str());  // SNI only for names
    SSL_set1_host(s, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  }
  static constexpr unsigned char Alpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(s, Alpn, sizeof Alpn - 1);
  SSL_set_connect_state(s);
  struct Detach {
    SSL* S;
    ~Detach() { SSL_set_ex_data(S, StateIndex(), nullptr); }  // the state dies with this call
  } detach{s};
  try {
    co_await Handshake(conn, cancel);
  } catch (...) {
    RethrowAsRequestError(HttpFailureCategory::SecureConnection, "The SSL connection could not be established: ");
  }
}

}  // namespace Halvorn::Client::Api
