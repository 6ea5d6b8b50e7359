/*
 * Turns platform failure codes into one portable numbering and then into short report names. An
 * Asio error code goes through PortableSocketCode, which picks a mapping by category and passes
 * errno values on; SocketErrorName then names the number, first by a few fixed words, otherwise
 * from the member table. A code without a counterpart stays empty through the mapping steps, so an
 * unknown failure is not mistaken for success, which is 0.
 */
#include "util/socket_errors.h"

#include <array>
#include <cerrno>
#include <utility>

#include <netdb.h>

#include <boost/asio/error.hpp>

namespace Halvorn::Client::Util {
namespace {

// Name views a string literal, so the views handed out from the table stay valid for the whole
// run.
struct Member {
  int Code;
  std::string_view Name;
};

// The portable set with its member names.
constexpr std::array<Member, 47> Members{{
    {-1, "SocketError"},
    {0, "Success"},
    {995, "OperationAborted"},
    {997, "IOPending"},
    {10004, "Interrupted"},
    {10013, "AccessDenied"},
    {10014, "Fault"},
    {10022, "InvalidArgument"},
    {10024, "TooManyOpenSockets"},
    {10035, "WouldBlock"},
    {10036, "InProgress"},
    {10037, "AlreadyInProgress"},
    {10038, "NotSocket"},
    {10039, "DestinationAddressRequired"},
    {10040, "MessageSize"},
    {10041, "ProtocolType"},
    {10042, "ProtocolOption"},
    {10043, "ProtocolNotSupported"},
    {10044, "SocketNotSupported"},
    {10045, "OperationNotSupported"},
    {10046, "ProtocolFamilyNotSupported"},
    {10047, "AddressFamilyNotSupported"},
    {10048, "AddressAlreadyInUse"},
    {10049, "AddressNotAvailable"},
    {10050, "NetworkDown"},
    {10051, "NetworkUnreachable"},
    {10052, "NetworkReset"},
    {10053, "ConnectionAborted"},
    {10054, "ConnectionReset"},
    {10055, "NoBufferSpaceAvailable"},
    {10056, "IsConnected"},
    {10057, "NotConnected"},
    {10058, "Shutdown"},
    {10060, "TimedOut"},
    {10061, "ConnectionRefused"},
    {10064, "HostDown"},
    {10065, "HostUnreachable"},
    {10067, "ProcessLimit"},
    {10091, "SystemNotReady"},
    {10092, "VersionNotSupported"},
    {10093, "NotInitialized"},
    {10101, "Disconnecting"},
    {10109, "TypeNotFound"},
    {11001, "HostNotFound"},
    {11002, "TryAgain"},
    {11003, "NoRecovery"},
    {11004, "NoData"},
}};

// Works on ASCII only and ignores the locale, which is enough because the member names are plain
// letters.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string_view> SocketCodeMemberName(int portableCode) {
  // A linear scan; a number in a gap between rows, such as 10059, ends up empty.
  for (const Member& m : Members)
    if (m.Code == portableCode) return m.Name;
  return std::nullopt;
}

std::string SocketErrorName(int portableCode) {
  using namespace SocketCode;
  // These words must be tried before the table, which holds the same codes under other names. Some
  // codes share a word, so a name cannot be turned back into its code.
  switch (portableCode) {
    case AccessDenied: return "blocked";
    case AddressFamilyNotSupported:
    case AddressNotAvailable: return "no-route";
    case NetworkUnreachable:
    case HostUnreachable: return "unreachable";
    case ConnectionReset: return "reset";
    case TimedOut: return "timeout";
    case ConnectionRefused: return "refused";
    default: break;
  }
  // Success is named here too: 0 gives "success", while 10059, absent from the table, gives
  // "10059".
  if (auto name = SocketCodeMemberName(portableCode)) return Lower(*name);
  return std::to_string(portableCode);
}

std::optional<int> PortableCodeFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EACCES:
    case EPERM: return 10013;  // a firewall refusing the packet shows as either
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;
#if EWOULDBLOCK != EAGAIN
    // Guarded because a switch cannot hold the same case value twice, and many platforms give both
    // constants one value.
    case EWOULDBLOCK: return 10035;
#endif
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    case ENOTSUP: return 10045;
#endif
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN:
    case EPIPE: return 10058;  // writing to a socket whose peer has gone
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // Asio's operation_aborted carries this errno on POSIX systems, so a cancelled wait or read
    // comes out as "operationaborted".
    case ECANCELED: return 995;
    default: return std::nullopt;
  }
}

std::optional<int> PortableCodeFromAddrinfo(int eai, int errnoValue) {
  switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
#ifdef EAI_NODATA
    // This constant and EAI_ADDRFAMILY are extensions that some C libraries lack or hide, hence
    // the guards.
    case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;
#endif
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SERVICE: return 10109;
    // The set has no member for a memory shortage, so it shares NoBufferSpaceAvailable with
    // ENOBUFS.
    case EAI_MEMORY: return 10055;
    case EAI_BADFLAGS: return 10022;
    // The resolver's code only points to errno here. Leaving errnoValue at its default of 0 would
    // turn the failure into success.
    case EAI_SYSTEM: return PortableCodeFromErrno(errnoValue);
    default: return std::nullopt;
  }
}

std::optional<int> PortableSocketCode(const boost::system::error_code& ec) {
  if (!ec) return 0;
  const auto& cat = ec.category();
  // The category decides first, since the same number means different things in different
  // categories. These two both carry errno values on POSIX systems.
  if (cat == boost::system::system_category() || cat == boost::system::generic_category())
    return PortableCodeFromErrno(ec.value());
  if (cat == boost::asio::error::get_netdb_category()) {
    switch (ec.value()) {
      case boost::asio::error::host_not_found: return 11001;
      case boost::asio::error::host_not_found_try_again: return 11002;
      case boost::asio::error::no_recovery: return 11003;
      case boost::asio::error::no_data: return 11004;
      default: return std::nullopt;
    }
  }
  if (cat == boost::asio::error::get_addrinfo_category()) {
    // Comparing with the enumerator checks category and value together.
    if (ec == boost::asio::error::service_not_found) return 10109;
    if (ec == boost::asio::error::socket_type_not_supported) return 10044;
    return std::nullopt;
  }
  // Asio's end-of-file code has a category of its own and arrives here, so a peer's orderly close
  // gets no portable code.
  return std::nullopt;
}

// An error code that holds no error gives "success", not empty, so callers must test for failure
// themselves.
std::optional<std::string> SocketFailureName(const boost::system::error_code& ec) {
  auto code = PortableSocketCode(ec);
  if (!code) return std::nullopt;
  return SocketErrorName(*code);
}

// Keeps the member name's capitals and the number, unlike SocketErrorName: 10060 gives "TimedOut
// (10060)" and 10059 gives "socket error 10059".
std::string DescribeSocketCode(int portableCode) {
  std::string out;
  if (auto name = SocketCodeMemberName(portableCode)) {
    out.append(*name);
    out.append(" (");
    out.append(std::to_string(portableCode));
    out.append(")");
  } else {
    out = "socket error " + std::to_string(portableCode);
  }
  return out;
}

}  // namespace Halvorn::Client::Util
