#pragma once
// Starts every piece of work at once on the worker pool and waits for all of them; the
// values come back in the order of the work. The first failure is rethrown once all have
// ended. A cancellation returns at once with OperationCancelled: the work owns its state
// (capture by value) and ends on its own with the cancelled token.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/async.h"

namespace Halvorn::Client::Collectors::Detail {

template <class T>
asio::awaitable<std::vector<T>> AllOf(std::vector<std::function<asio::awaitable<T>()>> work, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  struct State {
    std::mutex mutex;
    std::vector<std::optional<T>> values;
    std::exception_ptr error;
    std::size_t left = 0;
    Util::detail::Completion done;
  };
  auto state = std::make_shared<State>();
  state->values.resize(work.size());
  state->left = work.size();
  if (work.empty()) co_return std::vector<T>{};
  for (std::size_t i = 0; i < work.size(); ++i) {
    auto one = [state, i, make = std::move(work[i])]() -> asio::awaitable<void> {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(co_await make());
      } catch (...) {
        error = std::current_exception();
      }
      bool last;
      {
        std::lock_guard lock(state->mutex);
        if (value) state->values[i] = std::move(value);
        if (error && !state->error) state->error = error;
        last = --state->left == 0;
      }
      if (last) state->done.Set();
    };
    asio::co_spawn(Util::LoopExecutor(), std::move(one), asio::detached);
  }
  std::shared_ptr<Util::detail::Completion> done(state, &state->done);
  if (!co_await Util::detail::WaitOrCancel(std::move(done), cancel)) throw Util::OperationCancelled();
  std::lock_guard lock(state->mutex);
  if (state->error) std::rethrow_exception(state->error);
  std::vector<T> out;
  out.reserve(state->values.size());
  for (auto& v : state->values) out.push_back(std::move(*v));
  co_return out;
}

}  // namespace Halvorn::Client::Collectors::Detail
