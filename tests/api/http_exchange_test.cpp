// The exchange part of the HTTP layer against the local scripted server: the bound on the
// header block, the answer to HEAD, the stage callback of a plain connection.
#include "api/http_client.h"

#include <atomic>
#include <optional>
#include <ostream>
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

// Drives a coroutine to its end from a plain test body and hands back its result. An exception
// thrown inside comes out of this call, which the catch blocks of the refusal tests depend on.
template <class T>
T Await(asio::awaitable<T> work) {
  return Util::RunSync(std::move(work));
}

// The head of an answer; the answer itself is dropped unread.
struct Head {
  int Status = 0;
  bool AtEnd = false;
  HttpHeaders Headers;
};
// The status, the end flag and the headers are copied while the body object lives; it is destroyed
// when the coroutine ends, with no read in between. AtEnd therefore tells whether the body was
// finished right after opening.
asio::awaitable<Head> OpenHead(HttpClient& client, HttpRequest request) {
  HttpBody body = co_await client.OpenAsync(std::move(request), Util::CancelToken());
  co_return Head{body.Status(), body.AtEnd(), body.Headers()};
}

HttpClientSettings Plain() {
  HttpClientSettings settings;
  settings.Connect = [](std::string host, std::uint16_t port, Util::CancelToken t) {
    // Static, so that it outlives the connection attempts started here; the clients built from
    // these settings share the one policy.
    static FamilyPolicy both;
    return HappyEyeballs::ConnectStreamAsync(std::move(host), port, both, std::move(t));
  };
  return settings;
}

HttpRequest Get(const FakeHttpServer& server, std::string method = "GET") {
  HttpRequest request;
  request.Method = std::move(method);
  request.Url = *Util::ParseHttpUrl(server.Url() + "/");
  return request;
}

TEST(HttpExchange, AHeaderBlockBeyondTheBoundIsALimitFailure) {
  FakeHttpServer server([](const RecordedRequest&) {
    // Many ordinary fields rather than one huge one: a line is 8 + 1000 + 2 = 1010 bytes, and the
    // loop stops at the first size above MaxHeaderBytes, so the fields alone pass the bound, by at
    // most 1010 bytes.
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
  // The 200 bytes held back have to cover the rest of the head; the name "X-Big: " and the line
  // end already take 9 of them.
  FakeHttpServer server([](const RecordedRequest&) {
    return Answer(200, "", "text/plain", "X-Big: " + std::string(MaxHeaderBytes - 200, 'b') + "\r\n");
  });
  HttpClient client(Plain());
  const Head head = Await(OpenHead(client, Get(server)));
  EXPECT_EQ(head.Status, 200);
  // The field is sent as X-Big and looked up as x-big, so the lookup must not depend on case. The
  // exact length shows that the value was not cut.
  EXPECT_EQ(FindHeader(head.Headers, "x-big")->size(), MaxHeaderBytes - 200);
}

TEST(HttpExchange, TheAnswerToHeadHasNoBodyAndItsConnectionIsUsedAgain) {
  FakeHttpServer server([](const RecordedRequest& req) {
    // HEAD announces the length of the body GET would get, and sends none.
    if (req.Method == "HEAD") {
      Reply r;
      r.Raw = "HTTP/1.1 405 Not Allowed\r\nContent-Length: 1234\r\n\r\n";
      return r;
    }
    return Answer(200, "got", "text/plain");
  });
  // Declared before the client because the callback keeps a reference to it.
  std::atomic<int> connected{0};
  HttpClientSettings settings = Plain();
  settings.OnTcpConnected = [&connected] { ++connected; };
  HttpClient client(std::move(settings));
  const Head head = Await(OpenHead(client, Get(server, "HEAD")));  // dropped unread
  EXPECT_EQ(head.Status, 405);
  EXPECT_TRUE(head.AtEnd);  // nothing was left to read
  // If the client waited for the 1234 announced bytes, it would swallow this reply as the body of
  // the HEAD answer or give the connection up. "got" and the single connection, counted at both
  // ends, rule out both.
  auto get = Await(client.SendAsync(Get(server), Util::CancelToken()));
  EXPECT_EQ(get.Status, 200);
  EXPECT_EQ(get.Body, "got");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(connected.load(), 1);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Method, "HEAD");
}

TEST(HttpExchange, AnswerCutShortIsItsOwnCategory) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r;
    // The status line is whole, but the text stops inside a field name and the blank line never
    // comes. A head that began as HTTP and was cut off must be told apart from text that is no
    // HTTP.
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

// ---- heads as real servers write them, and text that is no answer --------------------------

struct HeadCase {
  const char* Name;
  std::string Raw;      // the whole answer as the server writes it (the connection closes after it)
  int Status;           // 0: refused
  std::string Body;     // read to its end when taken
  // Compared only when Status is 0.
  HttpFailureCategory Refusal = HttpFailureCategory::Other;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.Name; }

class HeadTable : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadTable, TakesWhatBrowsersTakeAndRefusesTheRest) {
  const HeadCase& c = GetParam();
  FakeHttpServer server([&c](const RecordedRequest&) {
    Reply r;
    r.Raw = c.Raw;
    // Closing makes a row with broken framing end in an error instead of leaving the client
    // waiting for more bytes.
    r.Close = true;
    return r;
  });
  HttpClient client(Plain());
  if (c.Status == 0) {
    try {
      auto answer = Await(client.SendAsync(Get(server), Util::CancelToken()));
      FAIL() << "taken as " << answer.Status << " with body " << answer.Body;
    } catch (const HttpRequestError& e) {
      EXPECT_EQ(e.Category(), c.Refusal) << e.what();
    }
    // Without this a refused row would go on to the request below, whose exception would fail the
    // test.
    return;
  }
  auto answer = Await(client.SendAsync(Get(server), Util::CancelToken()));
  EXPECT_EQ(answer.Status, c.Status);
  EXPECT_EQ(answer.Body, c.Body);
}

// Text that does not begin with "HTTP/" is InvalidResponse, while a status line that begins so and
// then goes wrong is Protocol. The last row has a head that is accepted with bare line feeds, but
// its chunk size line "2\n" is not, and the answer ends as ResponseEnded.
const HeadCase HeadCases[] = {
    {"no_reason_phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
    {"empty_reason_phrase", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", 404, ""},
    {"bare_lf_throughout", "HTTP/1.1 200 OK\nServer: tiny\nContent-Length: 3\n\nabc", 200, "abc"},
    {"bare_lf_and_no_reason", "HTTP/1.1 204\n\n", 204, ""},
    {"mixed_line_ends", "HTTP/1.1 301 Moved\r\nLocation: /x\nContent-Length: 1\r\n\nz", 301, "z"},
    {"lf_head_chunked_body", "HTTP/1.1 200\nTransfer-Encoding: chunked\n\n2\r\nok\r\n0\r\n\r\n", 200, "ok"},
    {"interim_answers_then_the_answer",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103\nLink: </a.css>; rel=preload\n\nHTTP/1.1 200 OK\r\n"
     "Content-Length: 4\r\n\r\ndone",
     200, "done"},
    // Refused: text that is no HTTP answer, a broken status line, and a body that breaks its
    // framing (the body rules stay strict whatever the head's line ends).
    {"ssh_banner", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "", HttpFailureCategory::InvalidResponse},
    {"plain_text", "hello there\n\n", 0, "", HttpFailureCategory::InvalidResponse},
    {"lower_case_protocol", "http/1.1 200 OK\r\n\r\n", 0, "", HttpFailureCategory::InvalidResponse},
    {"four_digit_status", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", 0, "", HttpFailureCategory::Protocol},
    {"reason_glued_to_status", "HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n", 0, "", HttpFailureCategory::Protocol},
    {"chunk_line_with_bare_lf", "HTTP/1.1 200\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n", 0, "",
     HttpFailureCategory::ResponseEnded},
};

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// a new row's Name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Heads, HeadTable, ::testing::ValuesIn(HeadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(HttpExchange, InterimAnswersWithoutEndMeetTheHeaderBound) {
  // 103 after 103, each with 1,000 empty fields and none followed by the answer (the server
  // would go on for ever; here it stops well past the bound and closes).
  const std::string interim = "HTTP/1.1 103 Early Hints\r\n" + [] {
    // The fields carry no values, so their names and line ends alone must count. One interim
    // answer is 26 + 1000 * 9 + 2 = 9028 bytes, and the bound has to hold for the sum of them.
    std::string fields;
    for (int i = 0; i < 1000; ++i) fields += "X-Hint:\r\n";
    return fields;
  }() + "\r\n";
  FakeHttpServer server([&interim](const RecordedRequest&) {
    Reply r;
    while (r.Raw.size() < 4 * MaxHeaderBytes) r.Raw += interim;
    // A client that skipped the interim answers without counting would reach this 200 and fail at
    // the FAIL above the catch, rather than hang.
    r.Raw += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    r.Close = true;
    return r;
  });
  HttpClient client(Plain());
  try {
    const Head head = Await(OpenHead(client, Get(server)));
    FAIL() << "the answer was taken: " << head.Status;
  } catch (const HttpRequestError& e) {
    EXPECT_EQ(e.Category(), HttpFailureCategory::ConfigurationLimitExceeded) << e.what();
  }
}

TEST(HttpExchange, HeadEndAndNormalisedHead) {
  // The result is the offset just past the blank line, where the body starts: 12 characters of
  // status line and two line feeds give 14. With mixed ends it is 12 + 2 + 4 + 1 + 2 = 21.
  EXPECT_EQ(HeadEnd("HTTP/1.1 200\n\nbody"), 14u);
  EXPECT_EQ(HeadEnd("HTTP/1.1 200\r\n\r\nbody"), 16u);
  EXPECT_EQ(HeadEnd("HTTP/1.1 200\r\nA: b\n\r\nbody"), 21u);
  EXPECT_EQ(HeadEnd("HTTP/1.1 200\r\nA: b\r\n"), std::nullopt);
  // A lone carriage return after the last field is no blank line yet; its line feed may still
  // arrive.
  EXPECT_EQ(HeadEnd("HTTP/1.1 200\r\nA: b\r\n\r", 16), std::nullopt);
  // Besides the line ends, a missing reason phrase is repaired: the status gets the space that
  // would stand before it.
  EXPECT_EQ(NormalisedHead("HTTP/1.1 200\nA: b\n\n"), "HTTP/1.1 200 \r\nA: b\r\n\r\n");
  EXPECT_EQ(NormalisedHead("HTTP/1.1 200 OK\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  // A prefix, even an empty one, may still grow into a status line; "HTX" cannot, whatever
  // follows.
  EXPECT_TRUE(CouldStartStatusLine("HTT"));
  EXPECT_TRUE(CouldStartStatusLine(""));
  EXPECT_FALSE(CouldStartStatusLine("HTX"));
}

}  // namespace
}  // namespace Halvorn::Client::Api
