// The exchange part of the HTTP layer against the local scripted server: the bound on the
// header block, the answer to HEAD, the stage callback of a plain connection.
#include "api/http_client.h"

#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/family_policy.h"
#include "api/happy_eyeballs.h"
#include "fake_http_server.h"
#include "util/async.h"
#include "util/url.h"

namespace Halvorn::Client::Api {
namespace {

using namespace TestUtil;
using ::testing::HasSubstr;

template <class T>
T Await(asio::awaitable<T> work) {
  // Blocking here doesn't hold up the answer, since the scripted server works on threads of its
  // own.
  return Util::RunSync(std::move(work));
}

// The head of an answer; the answer itself is dropped unread.
struct Head {
  int Status = 0;
  bool AtEnd = false;
  HttpHeaders Headers;
};
// The client is taken by reference and must outlive the call; the request is moved into the
// coroutine. The body object is destroyed when the coroutine ends, so its state is copied out
// first.
asio::awaitable<Head> OpenHead(HttpClient& client, HttpRequest request) {
  HttpBody body = co_await client.OpenAsync(std::move(request), Util::CancelToken());
  co_return Head{body.Status(), body.AtEnd(), body.Headers()};
}

HttpClientSettings Plain() {
  HttpClientSettings settings;
  settings.Connect = [](std::string host, std::uint16_t port, Util::CancelToken t) {
    // Static for the same reason as any state the coroutine may need: the lambda has returned
    // before the connect runs.
    static FamilyPolicy both;
    return HappyEyeballs::ConnectStreamAsync(std::move(host), port, both, std::move(t));
  };
  return settings;
}

HttpRequest Get(const FakeHttpServer& server, std::string method = "GET") {
  HttpRequest request;
  request.Method = std::move(method);
  // Url() ends with the port, so the slash added here makes the request target "/".
  request.Url = *Util::ParseHttpUrl(server.Url() + "/");
  return request;
}

TEST(HttpExchange, AHeaderBlockBeyondTheBoundIsALimitFailure) {
  FakeHttpServer server([](const RecordedRequest&) {
    // Each turn adds 8 + 1000 + 2 = 1010 bytes, and the loop stops only above MaxHeaderBytes. The
    // extra headers alone are thus over the bound, however the status line and the other headers
    // are counted.
    std::string headers;
    while (headers.size() <= MaxHeaderBytes) headers += "X-More: " + std::string(1000, 'm') + "\r\n";
    return Answer(200, "", "text/plain", headers);
  });
  HttpClient client(Plain());
  try {
    const Head head = Await(OpenHead(client, Get(server)));
    FAIL() << "the answer was taken: " << head.Status << " with " << head.Headers.size() << " headers";
  } catch (const HttpRequestError& e) {
    EXPECT_EQ(e.Category(), HttpFailureCategory::ConfigurationLimitExceeded);
    EXPECT_EQ(ShortErrorCode(std::current_exception()), "error");  // the check-server client's code stays
  }
}

TEST(HttpExchange, HeadersJustWithinTheBoundAreRead) {
  FakeHttpServer server([](const RecordedRequest&) {
    // The 200 bytes held back leave room for the rest of the block. Status line, type and length
    // headers, the name "X-Big: ", its line break and the blank line take 72 bytes, so the whole
    // block ends 128 bytes under the bound.
    return Answer(200, "", "text/plain", "X-Big: " + std::string(MaxHeaderBytes - 200, 'b') + "\r\n");
  });
  HttpClient client(Plain());
  const Head head = Await(OpenHead(client, Get(server)));
  EXPECT_EQ(head.Status, 200);
  // Asked for in lower case although it was sent as "X-Big": header names match regardless of
  // case. The full length shows that the value was not cut.
  EXPECT_EQ(FindHeader(head.Headers, "x-big")->size(), MaxHeaderBytes - 200);
}

TEST(HttpExchange, TheAnswerToHeadHasNoBodyAndItsConnectionIsUsedAgain) {
  FakeHttpServer server([](const RecordedRequest& req) {
    // HEAD announces the length of the body GET would get, and sends none.
    if (req.Method == "HEAD") {
      Reply r;
      // Written by hand because Answer sets Content-Length to the size of the body it really
      // sends, and here the two must differ.
      r.Raw = "HTTP/1.1 405 Not Allowed\r\nContent-Length: 1234\r\n\r\n";
      return r;
    }
    return Answer(200, "got", "text/plain");
  });
  // Declared before the client, so it outlives the callback that holds a reference to it.
  std::atomic<int> connected{0};
  HttpClientSettings settings = Plain();
  settings.OnTcpConnected = [&connected] { ++connected; };
  HttpClient client(std::move(settings));
  const Head head = Await(OpenHead(client, Get(server, "HEAD")));  // dropped unread
  EXPECT_EQ(head.Status, 405);
  // A client that waited for the announced 1234 bytes would hang here, or take the next answer on
  // this connection for the missing body.
  EXPECT_TRUE(head.AtEnd);  // nothing was left to read
  auto get = Await(client.SendAsync(Get(server), Util::CancelToken()));
  EXPECT_EQ(get.Status, 200);
  EXPECT_EQ(get.Body, "got");
  // Counted at both ends: the server accepted once, and the client reported one TCP connect for
  // two requests.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(connected.load(), 1);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Method, "HEAD");
}

TEST(HttpExchange, AnswerCutShortIsItsOwnCategory) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r;
    // Stops in the middle of a header's name, and Close then ends the connection, so the client
    // has a good status line but never sees the blank line that ends the head.
    r.Raw = "HTTP/1.1 200 OK\r\nContent-Le";
    r.Close = true;
    return r;
  });
  HttpClient client(Plain());
  try {
    Await(OpenHead(client, Get(server)));
    FAIL();
  } catch (const HttpRequestError& e) {
    EXPECT_EQ(e.Category(), HttpFailureCategory::ResponseEnded);
    EXPECT_THAT(e.what(), HasSubstr("ended prematurely"));
  }
}

}  // namespace
}  // namespace Halvorn::Client::Api
