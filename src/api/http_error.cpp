/*
 * Turns failures into exceptions with a category and a cause, and back into short codes.
 * RethrowAsRequestError builds the chain, one HttpRequestError around the original exception;
 * ShortErrorCode walks it inwards, asking Decide about each link and falling back to the category
 * when none matches. The functions keep no state.
 */
#include "api/http_error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/cancel.h"
#include "util/socket_errors.h"

namespace Halvorn::Client::Api {

SocketException::SocketException(int portableCode)
    : std::runtime_error(Util::DescribeSocketCode(portableCode)), code_(portableCode) {}

SocketException::SocketException(int portableCode, const std::string& message)
    : std::runtime_error(message), code_(portableCode) {}

namespace {

// The three name lookup codes share "dns"; other codes get their shared name, if there is one.
std::optional<std::string> SocketName(int code) {
  if (code == Util::SocketCode::HostNotFound || code == Util::SocketCode::TryAgain || code == Util::SocketCode::NoData)
    return std::string("dns");
  return Util::SocketErrorName(code);
}

// The short code decided by one link of the chain, if it decides.
std::optional<std::string> Decide(const std::exception& e) {
  if (auto* s = dynamic_cast<const SocketException*>(&e)) return SocketName(s->Code());
  if (dynamic_cast<const ConnectTimeoutError*>(&e)) return std::string("connect-timeout");
  if (dynamic_cast<const TlsAuthenticationError*>(&e)) return std::string("tls");
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    // A code of 0 means no error, so it decides nothing and the walk goes on.
    if (auto code = Util::PortableSocketCode(se->code()); code && *code != 0) return SocketName(*code);
  }
  return std::nullopt;
}

std::string ByCategory(HttpFailureCategory c) {
  switch (c) {
    case HttpFailureCategory::NameResolution: return "dns";
    case HttpFailureCategory::Connection: return "connect";
    case HttpFailureCategory::SecureConnection: return "tls";
    default: return "error";
  }
}

}  // namespace

// A recognised cause outranks the category: a Connection failure around a SocketException with
// 11001 gives "dns", and the same failure without a cause gives "connect".
std::string ShortErrorCode(const std::exception& failure) {
  std::optional<HttpFailureCategory> category;
  if (auto* h = dynamic_cast<const HttpRequestError*>(&failure)) category = h->Category();
  if (auto d = Decide(failure)) return *d;
  const HttpRequestError* link = dynamic_cast<const HttpRequestError*>(&failure);
  std::exception_ptr next = link ? link->Inner() : nullptr;
  // Follows at most 16 causes, so a very long chain still ends.
  for (int depth = 0; next && depth < 16; ++depth) {
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& inner) {
      if (auto d = Decide(inner)) return *d;
      link = dynamic_cast<const HttpRequestError*>(&inner);
      if (link && !category) category = link->Category();
      // Only an HttpRequestError carries a cause; any other type ends the walk.
      next = link ? link->Inner() : nullptr;
    } catch (...) {
      next = nullptr;
    }
  }
  return category ? ByCategory(*category) : std::string("error");
}

// A null pointer gives "error", since rethrowing null is not allowed.
std::string ShortErrorCode(const std::exception_ptr& failure) {
  if (!failure) return "error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return ShortErrorCode(e);
  } catch (...) {
    return "error";
  }
}

std::string_view CategoryName(HttpFailureCategory category) {
  switch (category) {
    case HttpFailureCategory::NameResolution: return "NameResolutionError";
    case HttpFailureCategory::Connection: return "ConnectionError";
    case HttpFailureCategory::SecureConnection: return "SecureConnectionError";
    case HttpFailureCategory::Protocol: return "HttpProtocolError";
    case HttpFailureCategory::InvalidResponse: return "InvalidResponse";
    case HttpFailureCategory::ResponseEnded: return "ResponseEnded";
    case HttpFailureCategory::ConfigurationLimitExceeded: return "ConfigurationLimitExceeded";
    // There is no default case, so a compiler can warn when a new category lacks a name.
    case HttpFailureCategory::Other: break;
  }
  return "Unknown";
}

void RethrowAsRequestError(HttpFailureCategory category, std::string_view context) {
  try {
    // Rethrows the exception being handled; outside a catch block this ends the program. The two
    // specific handlers must stay ahead of the std::exception one, or an HttpRequestError would be
    // wrapped again and its category hidden.
    throw;
  } catch (const Util::OperationCancelled&) {
    throw;
  } catch (const HttpRequestError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpRequestError(category, std::string(context) + e.what(), std::current_exception());
  }
}

std::string DescribeErrorCode(const boost::system::error_code& ec) {
  std::string out = ec.message();
  // Used when the category has no text for the code: a value of 5 gives the category's name
  // followed by " error 5".
  if (out.empty()) out = ec.category().name() + std::string(" error ") + std::to_string(ec.value());
  return out;
}

}  // namespace Halvorn::Client::Api
