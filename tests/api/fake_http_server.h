/*
 * One acceptor thread hands each accepted socket to a worker thread of its own, which takes
 * requests off that socket in turn until the peer closes, a reply or request asks for a close, or
 * the server stops. Bytes go from a buffer per connection into a RecordedRequest, then through the
 * handler into a Reply that sets the timing as well as the content. One mutex guards the recorded
 * requests and the list of open sockets, and also serves the timed waits. The destructor depends
 * on its order: raise the flag, wake whatever is blocked, then join.
 */
#pragma once
// A scripted plain-HTTP/1.1 server on 127.0.0.1 for the client's unit tests: it records every
// request and answers through a handler, with keep-alive, delays, hangs and cut-off bodies.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_test_util.h"

namespace Halvorn::Client::Api::TestUtil {

struct RecordedRequest {
  std::string Method;
  std::string Target;
  std::string Head;  // request line and headers
  std::string Body;
  int Connection = 0;  // index of the connection it came on

  // Searches a lower-case copy but cuts the value from Head at the same offsets, so the value
  // keeps its case. The key starts with a line break, so "content-length" looks for
  // "\r\ncontent-length: " and can't match in the middle of another header's name.
  std::optional<std::string> Header(std::string_view name) const {
    std::string lower;
    for (char c : Head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ": ";
    auto at = lower.find(key);
    if (at == std::string::npos) return std::nullopt;
    auto start = at + key.size();
    // Head stops before the blank line, so the last header has no line break after it. The search
    // then gives npos, and substr clips the huge count to the end of Head.
    auto end = Head.find("\r\n", start);
    return Head.substr(start, end - start);
  }
};

struct Reply {
  std::string Raw;                     // bytes sent as they are
  std::chrono::milliseconds Delay{0};  // before anything is sent
  bool Hang = false;                   // send nothing, keep the connection open
  bool Close = false;                  // close the connection after sending
  // 0 means no split.
  std::size_t SplitAt = 0;             // send this many bytes, pause, then the rest
  std::chrono::milliseconds Pause{0};
};

inline Reply Answer(int status, std::string body, std::string contentType = "application/json",
                    std::string extraHeaders = "") {
  Reply r;
  // extraHeaders goes in as it is, so each header in it must bring its own "\r\n"; the line break
  // after it ends the header block.
  r.Raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  return r;
}

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)), listener_(AF_INET, "127.0.0.1", 0, 64) {
    // Started in the constructor's body, when the members the thread uses, some declared after
    // acceptor_, have all been built.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeHttpServer() {
    stop_ = true;
    ::shutdown(listener_.Get(), SHUT_RDWR);
    {
      // Taking the mutex after stop_ is set also covers the waits: a worker that still saw stop_
      // as false under this lock is already waiting when notify_all runs, so it can't miss the
      // wake-up.
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    hang_.notify_all();
    // Only the acceptor adds to workers_, so it has to be gone before the loop over them.
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  std::uint16_t Port() const { return listener_.Port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      // The 50 ms limit makes the loop look at stop_ again even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_.Get(), nullptr, nullptr);
      if (fd < 0) continue;
      // The first connection gets index 0, while Connections() then gives 1.
      const int index = connections_++;
      std::lock_guard lock(mutex_);
      // Listed before its worker starts, so the worker's Forget finds the entry to remove.
      open_.push_back(fd);
      workers_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  void Serve(int fd, int index) {
    Fd owned(fd);
    std::string buffer;
    char chunk[65536];
    while (!stop_) {
      auto headEnd = buffer.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      RecordedRequest req;
      req.Head = buffer.substr(0, headEnd);
      req.Connection = index;
      const auto sp1 = req.Head.find(' ');
      const auto sp2 = req.Head.find(' ', sp1 + 1);
      req.Method = req.Head.substr(0, sp1);
      // For "GET /v1/ping HTTP/1.1" the spaces are at 3 and 12, so the target is the 12 - 3 - 1 =
      // 8 characters from position 4.
      req.Target = req.Head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t length = 0;
      if (auto cl = req.Header("content-length")) length = std::stoul(*cl);
      // The 4 is the length of the blank line's "\r\n\r\n". Without a Content-Length header,
      // length is 0 and the body is empty.
      while (buffer.size() < headEnd + 4 + length) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Forget(fd);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      req.Body = buffer.substr(headEnd + 4, length);
      // Removes just this request; bytes of a following one that came in the same read stay for
      // the next turn.
      buffer.erase(0, headEnd + 4 + length);
      {
        // Recorded before the handler runs, and the lock is released first, so a handler may
        // itself call Requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      // Waits on the condition variable instead of sleeping, so the destructor can end a long
      // delay or a hang at once.
      if (reply.Delay.count() > 0 || reply.Hang) {
        std::unique_lock lock(mutex_);
        if (reply.Hang)
          hang_.wait(lock, [this] { return stop_.load(); });
        else
          hang_.wait_for(lock, reply.Delay, [this] { return stop_.load(); });
      }
      if (stop_) break;
      std::size_t sent = 0;
      while (sent < reply.Raw.size()) {
        std::size_t end = reply.Raw.size();
        // With 30 bytes and SplitAt 10, sends end at 10 until sent is 10, then comes the pause,
        // and the rest goes up to 30. A send that takes fewer bytes just leads to another turn.
        if (reply.SplitAt > sent) end = reply.SplitAt;
        const auto n = ::send(fd, reply.Raw.data() + sent, end - sent, 0);
        if (n <= 0) return Forget(fd);
        sent += static_cast<std::size_t>(n);
        if (sent == reply.SplitAt) {
          std::unique_lock lock(mutex_);
          hang_.wait_for(lock, reply.Pause, [this] { return stop_.load(); });
          if (stop_) break;
        }
      }
      if (reply.Close || (req.Header("connection") && *req.Header("connection") == "close")) break;
    }
    Forget(fd);
  }

  // Runs before Serve gives up the socket, so the destructor doesn't shut down a number that the
  // system has since given to something else.
  void Forget(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
  }

  Handler handler_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable hang_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace Halvorn::Client::Api::TestUtil
