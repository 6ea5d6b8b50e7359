/*
 * Builds failures as chains of exceptions and checks the short code that each chain gives. Request
 * wraps a category round an optional cause, while Make and Sys supply causes, so a row of the
 * table reads from the outside in. In these rows a socket error found inside outweighs the
 * category around it, and the category decides when there is no cause.
 */
#include "api/http_error.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace Halvorn::Client::Api {
namespace {

// A null inner stands for a request that failed without a known cause, leaving just the category
// to go by.
std::exception_ptr Request(HttpFailureCategory c, std::exception_ptr inner = nullptr) {
  return std::make_exception_ptr(HttpRequestError(c, "request failed", inner));
}
template <class E>
std::exception_ptr Make(E e) {
  // Stores a copy of the type E as deduced at the call, so callers must pass the concrete
  // exception; one passed as its base class would be cut down to that base.
  return std::make_exception_ptr(e);
}
std::exception_ptr Sys(int err) {
  // Takes an errno value under the system category, the form in which a failed system call reports
  // it, whereas other rows use asio's own error constants.
  return Make(boost::system::system_error(boost::system::error_code(err, boost::system::system_category())));
}

TEST(ShortErrorCode, WalksTheChainOfCauses) {
  using C = HttpFailureCategory;
  // The "nested requests" row goes two levels deep: a Connection request holds an Other request,
  // which holds socket error 10013, and the result is "blocked". Error 11002 under Connection
  // still gives "dns", as the inner code wins. In the handshake, ECONNRESET gives "reset", though
  // SecureConnection alone gives "tls".
  const struct {
    const char* Title;
    std::exception_ptr Failure;
    const char* Code;
  } cases[] = {
      {"no address", Request(C::NameResolution, Make(SocketException(11001))), "dns"},
      {"try again", Request(C::Connection, Make(SocketException(11002))), "dns"},
      {"no data", Request(C::Connection, Make(SocketException(11004))), "dns"},
      {"all refused", Request(C::Connection, Make(SocketException(10061))), "refused"},
      {"host unreachable", Request(C::Connection, Make(SocketException(10065))), "unreachable"},
      {"connector limit", Request(C::Connection, Make(ConnectTimeoutError())), "connect-timeout"},
      {"untrusted chain", Request(C::SecureConnection, Make(TlsAuthenticationError("x"))), "tls"},
      {"reset while reading", Request(C::Other, Sys(ECONNRESET)), "reset"},
      {"reset in the handshake", Request(C::SecureConnection, Sys(ECONNRESET)), "reset"},
      {"an asio error",
       Request(C::Connection, Make(boost::system::system_error(boost::asio::error::network_unreachable))),
       "unreachable"},
      {"nested requests", Request(C::Connection, Request(C::Other, Make(SocketException(10013)))), "blocked"},
      {"a name category alone", Request(C::NameResolution), "dns"},
      {"a connection category alone", Request(C::Connection), "connect"},
      {"a secure connection category alone", Request(C::SecureConnection), "tls"},
      {"a protocol failure", Request(C::Protocol), "error"},
      {"end of stream is no socket failure",
       Request(C::Protocol, Make(boost::system::system_error(boost::asio::error::eof))), "error"},
      {"not a request failure", Make(std::runtime_error("x")), "error"},
      {"a bare socket error", Make(SocketException(10060)), "timeout"},
      {"nothing", nullptr, "error"},
  };
  // The last row passes a null pointer, which must give "error"; rethrowing a null exception_ptr
  // would be undefined.
  for (const auto& c : cases) EXPECT_EQ(ShortErrorCode(c.Failure), c.Code) << c.Title;
}

TEST(ShortErrorCode, ConnectorTextsAreItsOwn) {
  EXPECT_STREQ(ConnectTimeoutError().what(), "Connect timed out");
  // The text holds both name and number; the race without candidates in the happy eyeballs tests
  // expects it to begin the same way.
  EXPECT_STREQ(SocketException(11001).what(), "HostNotFound (11001)");
  EXPECT_EQ(SocketException(10065).Code(), 10065);
}

}  // namespace
}  // namespace Halvorn::Client::Api
