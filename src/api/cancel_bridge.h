#pragma once
// Small helpers where the client's I/O meets the run's cancellation tokens.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client::Api::Detail {

inline void ThrowIfCancelled(const Util::CancelToken& token) { token.ThrowIfCancellationRequested(); }

}  // namespace Halvorn::Client::Api::Detail
