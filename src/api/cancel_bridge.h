#pragma once
// Small helpers where the client's I/O meets the run's cancellation tokens.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client::Api::Detail {

inline void ThrowIfCancelled(const Util::CancelToken& token) { token.ThrowIfCancellationRequested(); }

template <class T>
boost::asio::awaitable<std::optional<T>> AsOptional(boost::asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

// Runs `work` on another executor (a connection's strand) and waits for it; T need not be
// default-constructible.
template <class T, class Executor>
boost::asio::awaitable<T> RunOn(Executor executor, boost::asio::awaitable<T> work) {
  auto result = co_await boost::asio::co_spawn(executor, AsOptional<T>(std::move(work)), boost::asio::use_awaitable);
  co_return std::move(*result);
}

template <class Executor>
boost::asio::awaitable<void> RunOn(Executor executor, boost::asio::awaitable<void> work) {
  co_await boost::asio::co_spawn(executor, std::move(work), boost::asio::use_awaitable);
}

}  // namespace Halvorn::Client::Api::Detail
