/*
 * Exercises head parsing, query lookup, percent-decoding and response writing on plain strings,
 * with no socket involved. The parsing tests run tables of inputs through one function and compare
 * the resulting fields or the error code. The response test builds one response and searches the
 * serialized text for the exact lines it must hold, first with the body and then without it.
 */
#include "libtorva/api/http.h"

#include <gtest/gtest.h>

#include <string>

namespace torva::api {
namespace {

// Path and query are treated differently: in "/st%61ts?a=1&b" the escape %61 becomes "a" in the
// path, while the query stays raw. An absolute target loses its scheme and host, and becomes "/"
// when no path follows them.
TEST(ParseRequestHeadTest, ReadsMethodPathQueryAndHeaders) {
  struct Case {
    std::string head;
    std::string method, path, query;
  };
  const Case cases[] = {
      {"GET /stats HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/stats", ""},
      {"POST /state?pretty HTTP/1.0\r\n\r\n", "POST", "/state", "pretty"},
      {"PURGE / HTTP/1.1\n\n", "PURGE", "/", ""},  // any method token, bare line feeds
      {"GET /st%61ts?a=1&b HTTP/1.1\r\n\r\n", "GET", "/stats", "a=1&b"},
      {"GET http://localhost:5066/dataset?x HTTP/1.1\r\n\r\n", "GET", "/dataset", "x"},
      {"GET http://localhost:5066 HTTP/1.1\r\n\r\n", "GET", "/", ""},
      {"GET /stats/ HTTP/1.1\r\n\r\n", "GET", "/stats/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    platform::Result<Request> r = ParseRequestHead(c.head);
    // Stops here on a failed parse, because the checks below read the value inside the result.
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->query, c.query);
  }
  // Blanks around a header value are trimmed but the inner one stays, and no blank is needed after
  // the colon.
  platform::Result<Request> r = ParseRequestHead("GET / HTTP/1.1\r\nHost:  a b \r\nX-A:1\r\n\r\n");
  ASSERT_TRUE(r.ok());
  using H = std::pair<std::string, std::string>;
  EXPECT_EQ(r->headers, (std::vector<H>{{"Host", "a b"}, {"X-A", "1"}}));
}

TEST(ParseRequestHeadTest, RefusesMalformedHeads) {
  const char* cases[] = {
      "GET /stats\r\n\r\n",                       // no version
      "GET  /stats HTTP/1.1\r\n\r\n",             // empty target
      "GET /stats HTTP/2.0\r\n\r\n",              // unsupported version
      "G(T /stats HTTP/1.1\r\n\r\n",              // method is not a token
      "GET /st%zzats HTTP/1.1\r\n\r\n",           // broken escape
      "GET /stats HTTP/1.1\r\nno colon\r\n\r\n",  // header without a colon
      "GET stats HTTP/1.1\r\n\r\n",               // neither origin nor absolute form
  };
  for (const char* head : cases) {
    SCOPED_TRACE(head);
    platform::Result<Request> r = ParseRequestHead(head);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), platform::Code::kInvalid);
  }
}

// Keys are compared whole, case-sensitively and after decoding: %70 is "p", so "%70retty=1"
// matches, while "=pretty" has an empty key.
TEST(RequestTest, HasParamMatchesDecodedKeysWithOrWithoutValue) {
  struct Case {
    std::string query;
    bool pretty;
  };
  const Case cases[] = {
      {"pretty", true},     {"pretty=", true},  {"pretty=false", true}, {"a=1&pretty", true},
      {"%70retty=1", true}, {"", false},        {"prettyx", false},     {"a=pretty", false},
      {"&&", false},        {"=pretty", false}, {"Pretty", false},
  };
  for (const Case& c : cases) {
    Request r;
    r.query = c.query;
    EXPECT_EQ(r.HasParam("pretty"), c.pretty) << c.query;
  }
}

// The offset counts the blank line itself: the request line has 14 bytes, so two CRLF pairs end at
// 18 and two bare line feeds at 16.
TEST(FindHeadEndTest, FindsTheBlankLine) {
  struct Case {
    std::string data;
    size_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\nbody", 18},
      {"GET / HTTP/1.1\n\nbody", 16},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\n\r", std::string::npos},
      {"", std::string::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(FindHeadEnd(c.data), c.end) << c.data;
}

TEST(PercentDecodeTest, DecodesEscapesAndOptionallyPlus) {
  EXPECT_EQ(*PercentDecode("a%2Fb+c", false), "a/b+c");
  EXPECT_EQ(*PercentDecode("a%2fb+c", true), "a/b c");
  // An escape needs two hex digits, so both a cut-off one and a non-hex one fail.
  EXPECT_FALSE(PercentDecode("a%2", false).ok());
  EXPECT_FALSE(PercentDecode("%g0", false).ok());
}

TEST(SerializeResponseTest, WritesStatusHeadersLengthAndBody) {
  Response r;
  r.status = 404;
  r.SetHeader("Content-Type", "text/plain");
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");  // replaces
  r.body = "404 page not found";
  std::string full = SerializeResponse(r, false);
  EXPECT_TRUE(full.starts_with("HTTP/1.1 404 Not Found\r\n")) << full;
  EXPECT_NE(full.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // The line end in the search text makes it match just the replaced value, not the longer one
  // with a charset.
  EXPECT_EQ(full.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(full.find("\r\nContent-Length: 18\r\n"), std::string::npos);
  EXPECT_NE(full.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(full.ends_with("\r\n\r\n404 page not found")) << full;

  // Without the body the length still reads 18, the size of the text that a full response would
  // carry.
  std::string head = SerializeResponse(r, true);
  EXPECT_NE(head.find("\r\nContent-Length: 18\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

}  // namespace
}  // namespace torva::api
