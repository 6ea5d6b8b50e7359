#pragma once
// How the client's I/O meets the run's cancellation tokens: linked sources with a limit,
// callbacks, and per-operation Asio cancellation emitted on the operation's own executor.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/cancel.h"

namespace Halvorn::Client::Api::Detail {

[[noreturn]] void ThrowCancelled();

inline void ThrowIfCancelled(const Util::CancelToken& token) {
    if (token.IsCancellationRequested()) ThrowCancelled();
}

// A cancellation source linked to a parent token, optionally cancelling itself after a limit.
class LinkedCancel {
public:
    explicit LinkedCancel(const Util::CancelToken& parent,
                          std::optional<std::chrono::steady_clock::duration> after = std::nullopt);
    ~LinkedCancel();
    LinkedCancel(const LinkedCancel&) = delete;
    LinkedCancel& operator=(const LinkedCancel&) = delete;

    Util::CancelToken Token() const;
    void Cancel();
    bool IsCancelled() const;

private:
    std::shared_ptr<Util::CancelSource> source_;
};

// Runs `callback` once when the token is cancelled (at once if it already is), until the
// registration is destroyed.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(const Util::CancelToken& token, std::function<void()> callback);
    ~CancelRegistration();
    CancelRegistration(CancelRegistration&&) noexcept;
    CancelRegistration& operator=(CancelRegistration&&) noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One Asio operation cancelled by a token: bind Slot() to the operation; the terminal signal is
// emitted on `executor` (the operation's strand) when the token is cancelled.
class OperationCancel {
public:
    OperationCancel(const Util::CancelToken& token, boost::asio::any_io_executor executor)
        : signal_(std::make_shared<boost::asio::cancellation_signal>()) {
        registration_ = CancelRegistration(token, [sig = signal_, executor] {
            boost::asio::post(executor, [sig] { sig->emit(boost::asio::cancellation_type::terminal); });
        });
    }
    boost::asio::cancellation_slot Slot() { return signal_->slot(); }

private:
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
    CancelRegistration registration_;
};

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
