#pragma once
// One naming of socket failures for the whole report.
//
// A socket failure is known by its code in the portable socket-error set (the Windows Sockets
// numbering, which the report has always used): 10061 is a refused connection on every
// platform. Platform codes (errno, resolver codes, Asio's error codes) are first mapped into
// that set, then named:
//   10013 "blocked"; 10047, 10049 "no-route"; 10051, 10065 "unreachable"; 10054 "reset";
//   10060 "timeout"; 10061 "refused"; any other member of the set by its lower-cased member
//   name ("connectionaborted", "hostnotfound", "operationaborted", ...); a code outside the
//   set by its decimal number.
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace Halvorn::Client::Util {

// Members of the portable set that code refers to by name.
namespace SocketCode {
inline constexpr int Success = 0;
inline constexpr int OperationAborted = 995;
inline constexpr int Interrupted = 10004;
inline constexpr int AccessDenied = 10013;
inline constexpr int InvalidArgument = 10022;
inline constexpr int WouldBlock = 10035;
inline constexpr int MessageSize = 10040;
inline constexpr int AddressFamilyNotSupported = 10047;
inline constexpr int AddressNotAvailable = 10049;
inline constexpr int NetworkDown = 10050;
inline constexpr int NetworkUnreachable = 10051;
inline constexpr int ConnectionAborted = 10053;
inline constexpr int ConnectionReset = 10054;
inline constexpr int NotConnected = 10057;
inline constexpr int Shutdown = 10058;
inline constexpr int TimedOut = 10060;
inline constexpr int ConnectionRefused = 10061;
inline constexpr int HostDown = 10064;
inline constexpr int HostUnreachable = 10065;
inline constexpr int HostNotFound = 11001;
inline constexpr int TryAgain = 11002;
inline constexpr int NoRecovery = 11003;
inline constexpr int NoData = 11004;
}  // namespace SocketCode

// The member name of a code of the portable set ("ConnectionRefused"); empty outside the set.
std::optional<std::string_view> SocketCodeMemberName(int portableCode);

// The report's name of a portable code (see the table above).
std::string SocketErrorName(int portableCode);

// errno value (connect, send, recv, ...) -> portable code; empty when it has no counterpart.
std::optional<int> PortableCodeFromErrno(int err);

// getaddrinfo() result (EAI_*) -> portable code (EAI_NONAME gives HostNotFound, ...); for
// EAI_SYSTEM pass the errno of the call as well.
std::optional<int> PortableCodeFromAddrinfo(int eai, int errnoValue = 0);

// An error code of the system, generic, Asio netdb/addrinfo/misc categories -> portable code;
// empty when it is no socket failure (end of stream, an SSL error, ...).
std::optional<int> PortableSocketCode(const boost::system::error_code& ec);

// The report's name for an error code: the portable name when it maps, else empty.
std::optional<std::string> SocketFailureName(const boost::system::error_code& ec);

// The portable code of a failure as text, for messages: "ConnectionRefused (10061)".
std::string DescribeSocketCode(int portableCode);

}  // namespace Halvorn::Client::Util
