/*
 * Three kinds of socket failure are checked here: errno values, resolver results and Asio error
 * codes. The first two are turned into one portable set of numbers, and a portable number is
 * turned into a short name. Asio codes are tested from end to end, straight to the name.
 */
#include "util/socket_errors.h"

#include <cerrno>

#include <netdb.h>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace Halvorn::Client::Util {
namespace {

// Several codes may share a name, as 10051 and 10065 both give "unreachable", so a name can't be
// turned back into its code. A number without a name comes out in decimal with its sign, as -7
// does.
TEST(SocketErrorName, NamesEveryCodeOfTheTable) {
  const struct {
    int Code;
    const char* Name;
  } cases[] = {
      {10013, "blocked"},
      {10047, "no-route"},
      {10049, "no-route"},
      {10051, "unreachable"},
      {10065, "unreachable"},
      {10054, "reset"},
      {10060, "timeout"},
      {10061, "refused"},
      {10053, "connectionaborted"},
      {10050, "networkdown"},
      {11001, "hostnotfound"},
      {995, "operationaborted"},
      {10048, "addressalreadyinuse"},
      {0, "success"},
      {12345, "12345"},
      {-7, "-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketErrorName(c.Code), c.Name) << c.Code;
}

TEST(SocketErrorName, MapsPlatformErrorsIntoThePortableSet) {
  const struct {
    int Errno;
    int Code;
  } cases[] = {
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054},   {ETIMEDOUT, 10060}, {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065}, {EACCES, 10013},       {EPERM, 10013},     {EADDRNOTAVAIL, 10049},
      {EAFNOSUPPORT, 10047}, {ECONNABORTED, 10053}, {ECANCELED, 995},   {EPIPE, 10058},
  };
  for (const auto& c : cases) EXPECT_EQ(PortableCodeFromErrno(c.Errno), c.Code) << c.Errno;
  // An errno that is no socket failure must give an empty result, not some default code.
  EXPECT_FALSE(PortableCodeFromErrno(ENOENT).has_value());
}

TEST(SocketErrorName, MapsResolverResults) {
  EXPECT_EQ(PortableCodeFromAddrinfo(EAI_NONAME), 11001);
  EXPECT_EQ(PortableCodeFromAddrinfo(EAI_AGAIN), 11002);
  EXPECT_EQ(PortableCodeFromAddrinfo(EAI_FAIL), 11003);
  // EAI_SYSTEM means that the reason is in errno, so the second argument decides: ECONNREFUSED
  // becomes 10061.
  EXPECT_EQ(PortableCodeFromAddrinfo(EAI_SYSTEM, ECONNREFUSED), 10061);
}

TEST(SocketErrorName, NamesAsioErrorCodes) {
  namespace ae = boost::asio::error;
  EXPECT_EQ(SocketFailureName(make_error_code(ae::connection_refused)), "refused");
  EXPECT_EQ(SocketFailureName(make_error_code(ae::connection_reset)), "reset");
  EXPECT_EQ(SocketFailureName(make_error_code(ae::network_unreachable)), "unreachable");
  EXPECT_EQ(SocketFailureName(make_error_code(ae::host_not_found)), "hostnotfound");
  EXPECT_EQ(SocketFailureName(make_error_code(ae::operation_aborted)), "operationaborted");
  // End of stream is not a socket failure.
  EXPECT_FALSE(SocketFailureName(make_error_code(ae::eof)).has_value());
}

}  // namespace
}  // namespace Halvorn::Client::Util
