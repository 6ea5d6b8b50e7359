/*
 * Runs one HTTP/1.1 exchange over a connected stream and hands out the response body piece by
 * piece. ExchangeAsync sends the head and body, reads heads until a final one arrives, and picks
 * from it how the body ends; the resulting HttpBody then holds the connection while the body is
 * read. The connection goes to the ConnectionReturn callback only after a complete body on a
 * connection that may be kept, and is let go otherwise. Bytes read beyond the head stay in the
 * connection's buffer, so the body readers must empty that before they turn to the stream.
 */
#include "api/http_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>

#include "api/header_values.h"
#include "api/http_connection.h"

namespace Halvorn::Client::Api {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Compares names without regard to ASCII case and returns a copy of the first match; later fields
// of the same name are ignored.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return v;
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t ReadChunk = 65536;
constexpr std::size_t TlsReadAhead = 64 * 1024;
constexpr std::size_t LowWaterBytes = 256 * 1024;
// The sum is 65536 + 17408 + 524288 = 607232 bytes. With no more than this left of a body, the
// mark stays at 1: a mark above what is still to come would keep the socket from ever turning
// readable.
constexpr std::uint64_t BulkMargin = TlsReadAhead + 17 * 1024 + LowWaterBytes * 2;

enum class BodyMode { None, Length, Chunked, UntilClose };

// How fast a body arrives, to choose the socket's low-water mark: about 5 ms of data at the
// current pace (at most LowWaterBytes). A fast body is then read in large pieces per wake-up,
// while bytes of a slow one are still counted within milliseconds of their arrival.
class ArrivalPace {
 public:
  void Add(std::size_t n) {
    const auto now = Clock::now();
    // True only for the first piece; later windows start where the previous one ended, so pauses
    // between pieces count as time.
    if (bytes_ == 0 && start_ == Clock::time_point()) start_ = now;
    bytes_ += n;
    const auto window = now - start_;
    // A window of at least 20 ms evens out bursts and keeps the division away from zero. For
    // example, 400000 bytes in 20 ms are 20 million per second and give a mark of 100000, while 4
    // million bytes in 20 ms would give 1000000 and are clamped to 262144.
    if (window >= std::chrono::milliseconds(20)) {
      const double perSecond = static_cast<double>(bytes_) / std::chrono::duration<double>(window).count();
      const double mark = perSecond * 0.005;
      lowWater_ = static_cast<int>(std::clamp(mark, 1.0, static_cast<double>(LowWaterBytes)));
      start_ = now;
      bytes_ = 0;
    }
  }
  int LowWater() const { return lowWater_; }

 private:
  Clock::time_point start_{};
  std::uint64_t bytes_ = 0;
  int lowWater_ = 1;
};

// Builds the exception without throwing it, so that call sites can mark the connection unusable
// first. The parser's error code is kept as the inner cause.
HttpRequestError BrokenAnswer(const char* what, const boost::system::error_code& ec) {
  auto category = HttpFailureCategory::Protocol;
  if (ec == http::error::header_limit || ec == http::error::body_limit)
    category = HttpFailureCategory::ConfigurationLimitExceeded;
  else if (ec == http::error::bad_version)
    category = HttpFailureCategory::InvalidResponse;
  return HttpRequestError(category, std::string(what) + ec.message(),
                          std::make_exception_ptr(boost::system::system_error(ec)));
}

}  // namespace

// Returns the offset just past the blank line that ends a head, accepting bare LF as well as CRLF.
// In "A: b\r\n\r\n" the first LF is at 5, CR and LF follow at 6 and 7, and the result is 8. The
// caller passes `from` to avoid scanning long heads again from the start.
std::optional<std::size_t> HeadEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t i = bytes.find('\n', from); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

// Compares only as many bytes as there are, so an empty buffer or "HT" still passes, while a peer
// that speaks something else is turned away at its first wrong byte instead of being read up to
// the header bound.
bool CouldStartStatusLine(std::string_view bytes) {
  constexpr std::string_view Start = "HTTP/";
  const std::size_t n = std::min(bytes.size(), Start.size());
  return bytes.substr(0, n) == Start.substr(0, n);
}

// Rewrites the line ends to CRLF, so the parser gets one strict form whatever mix the server sent.
// The result can be longer than the input: each bare LF gains a byte, and a status line without
// its last blank gains one too.
std::string NormalisedHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  bool first = true;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line;
    // "HTTP/1.1 200" and nothing more: the reason phrase may be empty, its blank may not.
    const auto digit = [&line](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    // The length test must come first, since it keeps the indexes 8 to 11 within the line.
    if (first && line.size() == 12 && line[8] == ' ' && digit(9) && digit(10) && digit(11)) out += ' ';
    out += "\r\n";
    first = false;
  }
  return out;
}

// ---- the body of one response ----------------------------------------------------------------

class HttpBody::Impl {
 public:
  ConnectionReturn GiveBack;
  std::shared_ptr<HttpConnection> Conn;
  bool KeepAlive = false;
  int Status = 0;
  HttpHeaders Headers;
  BodyMode Mode = BodyMode::None;
  std::uint64_t Remaining = 0;  // Length mode
  ArrivalPace Pace;
  std::unique_ptr<http::response_parser<http::buffer_body>> Parser;  // Chunked mode
  bool Done = false;

  ~Impl() { Release(); }

  // Moving Conn out first makes a second call do nothing, so Finish and the destructor may both
  // run it. A body dropped halfway has Done false: its connection is not given back, because the
  // unread rest would be taken for the next answer.
  void Release() {
    if (!Conn) return;
    auto conn = std::move(Conn);
    if (Done && KeepAlive && GiveBack) GiveBack(std::move(conn));
  }

  void Finish() {
    Done = true;
    // Must precede Release: a connection pooled with a raised mark would leave its next user
    // waiting on a short answer. After Finish the connection may be gone, so callers must not
    // touch it again.
    if (Conn) Conn->SetLowWater(1);
    Release();
  }

  // Reads the next piece of the body into `out`; 0 at the end.
  asio::awaitable<std::size_t> ReadSome(char* out, std::size_t cap, const Util::CancelToken& cancel) {
    if (Done) co_return 0;
    HttpConnection& c = *Conn;
    switch (Mode) {
      case BodyMode::None: Finish(); co_return 0;
      case BodyMode::Length: {
        // Never asks for more than the body still owes, so bytes after its end are not handed out
        // as body.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, Remaining));
        std::size_t n;
        if (c.Buffered() > 0) {
          n = std::min(want, c.Buffered());
          std::memcpy(out, c.BufferedData(), n);
          c.Consume(n);
        } else {
          // More than the TLS layer can hold (its read-ahead buffer and a record) plus
          // the mark must still be on its way before the mark may be raised.
          c.SetLowWater(Remaining > BulkMargin ? Pace.LowWater() : 1);
          // Straight from the stream into the caller's buffer: no copy in between.
          n = co_await c.ReadSome(asio::buffer(out, want), cancel);
          if (n == 0) {
            c.Reusable = false;
            throw ResponseEndedError();
          }
          Pace.Add(n);
        }
        Remaining -= n;
        if (Remaining == 0) Finish();
        co_return n;
      }
      case BodyMode::UntilClose: {
        std::size_t n;
        if (c.Buffered() > 0) {
          n = std::min(cap, c.Buffered());
          std::memcpy(out, c.BufferedData(), n);
          c.Consume(n);
        } else {
          n = co_await c.ReadSome(asio::buffer(out, cap), cancel);
        }
        // Here the end of the stream is the regular end of the body, not an error as in the other
        // modes.
        if (n == 0) Finish();
        co_return n;
      }
      case BodyMode::Chunked: {
        auto& p = *Parser;
        // The parser writes the decoded bytes straight into the caller's buffer and lowers size by
        // what it wrote.
        p.get().body().data = out;
        p.get().body().size = cap;
        p.get().body().more = true;
        for (;;) {
          if (p.is_done()) break;
          if (c.Buffered() == 0 && !co_await c.Fill(cancel)) {
            c.Reusable = false;
            throw ResponseEndedError();
          }
          boost::system::error_code ec;
          const std::size_t used = p.put(asio::buffer(c.BufferedData(), c.Buffered()), ec);
          c.Consume(used);
          // The caller's buffer is full; the parser keeps its place within the chunk for the next
          // call.
          if (ec == http::error::need_buffer) break;
          if (ec == http::error::need_more) {
            if (!co_await c.Fill(cancel)) {
              c.Reusable = false;
              throw ResponseEndedError();
            }
            continue;
          }
          if (ec) {
            c.Reusable = false;
            throw BrokenAnswer("bad chunked body: ", ec);
          }
          // Chunk framing alone leaves size at cap, and the loop goes on, so a 0 is returned only
          // at the end of the body. With a cap of 65536 and a chunk of 100 bytes, size falls to
          // 65436 and n becomes 100.
          if (p.get().body().size < cap) break;  // some data arrived
        }
        const std::size_t n = cap - p.get().body().size;
        if (p.is_done()) {
          KeepAlive = KeepAlive && p.keep_alive();
          Finish();
        }
        co_return n;
      }
    }
    co_return 0;
  }
};

HttpBody::HttpBody(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpBody::HttpBody(HttpBody&&) noexcept = default;
HttpBody& HttpBody::operator=(HttpBody&&) noexcept = default;
HttpBody::~HttpBody() = default;

int HttpBody::Status() const { return impl_->Status; }
const HttpHeaders& HttpBody::Headers() const { return impl_->Headers; }
bool HttpBody::AtEnd() const { return impl_->Done; }

namespace {

// Holds the body by shared pointer, so the state outlives an HttpBody destroyed while this
// coroutine is suspended.
asio::awaitable<std::uint64_t> ReadToEnd(std::shared_ptr<HttpBody::Impl> body,
                                         std::function<void(const char*, std::size_t)> sink,
                                         std::optional<std::uint64_t> limit, Util::CancelToken cancel) {
  std::vector<char> buffer(ReadChunk);
  std::uint64_t total = 0;
  while (!body->Done) {
    const std::size_t n = co_await body->ReadSome(buffer.data(), buffer.size(), cancel);
    if (n == 0) continue;
    total += n;
    // Checked before the sink is called, so the piece that crosses the limit is not delivered,
    // though earlier ones have been. A body of exactly the limit passes. Conn is already null if
    // that piece was also the last one.
    if (limit && total > *limit) {
      if (body->Conn) body->Conn->Reusable = false;
      throw HttpRequestError(HttpFailureCategory::ConfigurationLimitExceeded,
                             "the response body is larger than " + std::to_string(*limit) + " bytes");
    }
    if (sink) sink(buffer.data(), n);
  }
  co_return total;
}

}  // namespace

asio::awaitable<std::uint64_t> HttpBody::ReadToEndAsync(std::function<void(const char*, std::size_t)> sink,
                                                        std::optional<std::uint64_t> limit, Util::CancelToken cancel) {
  // Nothing is left to read, so the sink is not called; the count covers only the bytes read by
  // this call, not those of earlier reads.
  if (impl_->Done || !impl_->Conn) co_return 0;
  try {
    co_return co_await ReadToEnd(impl_, std::move(sink), limit, cancel);
  } catch (...) {
    RethrowAsRequestError(HttpFailureCategory::Other, "reading the response failed: ");
  }
}

// ---- the request and the response head -------------------------------------------------------

std::string RequestHead(const HttpRequest& r, std::size_t bodySize, const std::optional<std::string>& userAgent) {
  std::string head;
  head.reserve(256);
  head += r.Method;
  head += ' ';
  head += r.Url.RequestTarget();
  head += " HTTP/1.1\r\nHost: ";
  head += r.Url.Authority();
  head += "\r\n";
  if (userAgent) {
    head += "User-Agent: ";
    head += *userAgent;
    head += "\r\n";
  }
  for (const auto& [name, value] : r.Headers) {
    bool nameOk = !name.empty();
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are
    // above 0x7f). A header that does not pass is left out silently and the request still goes
    // ahead.
    for (char ch : name) nameOk = nameOk && ch > 0x20 && ch < 0x7f && ch != ':';
    if (!nameOk || !IsSafeHeaderValue(value)) continue;  // never let a value start a new header
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // A POST or PUT without a body still announces "Content-Length: 0", so the server does not have
  // to guess whether one follows; a GET without a body sends no length at all.
  const bool hasBody = bodySize > 0 || r.Method == "POST" || r.Method == "PUT";
  if (hasBody && r.ContentType && IsSafeHeaderValue(*r.ContentType)) {
    head += "Content-Type: ";
    head += *r.ContentType;
    head += "\r\n";
  }
  if (hasBody) {
    head += "Content-Length: ";
    head += std::to_string(bodySize);
    head += "\r\n";
  }
  if (r.Close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

namespace {

// Sends the request and reads the response head.
asio::awaitable<ExchangeOutcome> Exchange(std::shared_ptr<HttpConnection> conn, std::string head,
                                          std::span<const std::uint8_t> body, bool headRequest, bool close,
                                          ConnectionReturn giveBack, Util::CancelToken cancel) {
  ExchangeOutcome out;
  try {
    co_await conn->WriteAll({asio::buffer(head), asio::buffer(body.data(), body.size())}, cancel);
  } catch (const boost::system::system_error&) {
    // A pooled connection may have been closed by the server while idle, so its failure is
    // reported as Retryable rather than thrown. Nothing is sent again here: that is left to the
    // caller.
    if (!conn->Reused) throw;
    out.Retryable = true;
    co_return out;
  }
  // Every head of the answer, interim ones included, counts against one bound: a server that
  // sends interim answers without end meets it as one that sends headers without end does.
  std::size_t headBytes = 0;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    std::size_t scanned = 0;
    std::optional<std::size_t> end;
    for (;;) {
      const std::string_view buffered(conn->BufferedData(), conn->Buffered());
      if (!CouldStartStatusLine(buffered)) {
        conn->Reusable = false;
        throw BrokenAnswer("bad response: ", http::error::bad_version);
      }
      end = HeadEnd(buffered, scanned);
      if (end) break;
      // The blank line may be split between two reads. Its longest form, LF CR LF, can have at
      // most two bytes here already, so the next scan starts two bytes back: with 100 bytes
      // buffered, at 98.
      scanned = buffered.size() < 2 ? 0 : buffered.size() - 2;
      if (headBytes + buffered.size() > MaxHeaderBytes) {
        conn->Reusable = false;
        throw BrokenAnswer("bad response: ", http::error::header_limit);
      }
      // Once any byte of an answer has come, an interim head included, the server has seen the
      // request, and a failure is no longer Retryable.
      const bool gotAny = headBytes > 0 || !buffered.empty();
      bool more;
      try {
        more = co_await conn->Fill(cancel);
      } catch (const boost::system::system_error&) {
        if (conn->Reused && !gotAny) {
          out.Retryable = true;
          co_return out;
        }
        throw;
      }
      if (!more) {
        conn->Reusable = false;
        if (conn->Reused && !gotAny) {
          out.Retryable = true;
          co_return out;
        }
        throw ResponseEndedError();
      }
    }
    headBytes += *end;
    // Checked again because the end of the head may arrive in the same read that crosses the
    // bound, in which case the test above never sees it.
    if (headBytes > MaxHeaderBytes) {
      conn->Reusable = false;
      throw BrokenAnswer("bad response: ", http::error::header_limit);
    }
    const std::string head = NormalisedHead(std::string_view(conn->BufferedData(), *end));
    // Consumes the raw length, not the size of the normalised copy, which may differ. What follows
    // in the buffer is the start of the body or the next head.
    conn->Consume(*end);
    // A parser handles one message only, so each interim head needs a new one.
    parser = std::make_unique<http::response_parser<http::buffer_body>>();
    // The size was already held to our own bound, so the parser's limit is set to just fit. Its
    // body limit is lifted because it would refuse a large Content-Length already at the head;
    // ReadToEnd applies the caller's limit instead.
    parser->header_limit(static_cast<std::uint32_t>(head.size()));
    parser->body_limit(boost::none);
    parser->skip(headRequest);  // the answer to HEAD announces a body it does not send
    boost::system::error_code ec;
    parser->put(asio::buffer(head), ec);
    // Running out of input after a complete header is expected, as only the head was passed in. A
    // header that is still unfinished is turned into an error on the next line.
    if (ec == http::error::need_more && parser->is_header_done()) ec = {};
    if (!ec && !parser->is_header_done()) ec = http::error::partial_message;
    if (ec) {
      conn->Reusable = false;
      throw BrokenAnswer("bad response: ", ec);
    }
    const int status = static_cast<int>(parser->get().result_int());
    // For "100 Continue" followed by "200 OK" the loop runs twice, and headBytes carries over. 101
    // is taken as final, since no further HTTP head has to follow it.
    if (status >= 100 && status < 200 && status != 101) continue;  // an interim answer
    break;
  }
  auto b = std::make_shared<HttpBody::Impl>();
  b->Conn = conn;
  b->GiveBack = std::move(giveBack);
  b->Status = static_cast<int>(parser->get().result_int());
  for (const auto& field : parser->get())
    b->Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // Read before the parser is moved into the body below. An HTTP/1.0 answer is never kept, even if
  // it asks for keep-alive.
  b->KeepAlive = !close && parser->keep_alive() && parser->get().version() == 11;
  // The parser is done at the head when no body can follow, as after HEAD or with status 204,
  // whatever length the headers announce.
  if (parser->is_done()) {
    b->Mode = BodyMode::None;
  } else if (parser->chunked()) {
    b->Mode = BodyMode::Chunked;
    // The same parser goes on with the body, because it holds the chunked state that it took from
    // the head.
    b->Parser = std::move(parser);
  } else if (auto length = parser->content_length()) {
    b->Mode = BodyMode::Length;
    b->Remaining = *length;
    if (*length == 0) b->Mode = BodyMode::None;
  } else {
    b->Mode = BodyMode::UntilClose;
    b->KeepAlive = false;
  }
  // Nothing to read: the connection may go back as soon as the caller lets go of the answer.
  b->Done = b->Mode == BodyMode::None;
  out.Response.emplace(HttpBody(std::move(b)));
  co_return out;
}

}  // namespace

// The body is a view and is not copied, so the caller must keep its bytes alive until this
// completes. Failures already raised as HttpRequestError keep their category; a plain socket or
// TLS error becomes Other with the original inside.
asio::awaitable<ExchangeOutcome> ExchangeAsync(std::shared_ptr<HttpConnection> connection, std::string head,
                                               std::span<const std::uint8_t> body, bool headRequest, bool close,
                                               ConnectionReturn giveBack, Util::CancelToken cancel) {
  try {
    co_return co_await Exchange(std::move(connection), std::move(head), body, headRequest, close, std::move(giveBack),
                                std::move(cancel));
  } catch (...) {
    RethrowAsRequestError(HttpFailureCategory::Other, "the request failed: ");
  }
}

}  // namespace Halvorn::Client::Api
