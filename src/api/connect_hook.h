#pragma once
// The connection layer's one seam: who opens the TCP connection for a request.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace Halvorn::Client {
namespace Util {
class CancelToken;
}
}  // namespace Halvorn::Client

namespace Halvorn::Client::Api {

// Gives a connected TCP socket for host and port, on the loop: the request's I/O runs there.
// Failures are exceptions
// (SocketException, ConnectTimeoutError, boost::system::system_error, Util::OperationCancelled).
using ConnectHook = std::function<boost::asio::awaitable<boost::asio::ip::tcp::socket>(
    std::string host, std::uint16_t port, Util::CancelToken cancel)>;

}  // namespace Halvorn::Client::Api
