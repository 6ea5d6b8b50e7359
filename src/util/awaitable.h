#pragma once
// The one light Asio include that public headers may use: the coroutine return type.
// Everything heavier (sockets, timers, pools) stays in the headers and sources that need it.
#include <boost/asio/awaitable.hpp>

namespace asio = boost::asio;
