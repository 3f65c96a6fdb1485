// Body decoding: gzip streams and JSON arrays to lines.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tools/collector/gunzip.h"
#include "tools/collector/json_lines.h"

namespace tools::collector {
namespace {

// Window bits of 15 + 16 make zlib write a gzip wrapper. The buffer has deflateBound's worst-case
// size, so one deflate call with Z_FINISH completes the stream, and total_out then trims the
// unused tail.
std::string Compressed(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(GzipDecoderTest, DecodesWholeStreamsAndRejectsBrokenOnes) {
  const std::string big(200'000, 'x');
  std::string gz = Compressed("[1,2]");
  struct Case {
    const char* name;
    std::string body;
    size_t limit;
    std::string want;  // "" with error set: must fail
    bool ok;
  };
  // Cutting 4 bytes leaves the compressed data whole and removes just the length field of the gzip
  // trailer, so that case fails on the trailer alone. In the last case the body is small when
  // compressed but decodes to 200,000 bytes against a limit of 100,000: the limit is on the
  // decoded size.
  const std::vector<Case> cases = {
      {"one member", gz, 1 << 20, "[1,2]", true},
      {"two members", Compressed("[1,") + Compressed("2]"), 1 << 20, "[1,2]", true},
      {"large", Compressed(big), 1 << 20, big, true},
      {"empty body", "", 1 << 20, "", false},
      {"truncated", gz.substr(0, gz.size() - 4), 1 << 20, "", false},
      {"trailing garbage", gz + "garbage!!", 1 << 20, "", false},
      {"not gzip", "[1,2]", 1 << 20, "", false},
      {"over the limit", Compressed(big), 100'000, "", false},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 13 bytes split headers, trailers and member borders across Feed calls, while
    // 1 MiB hands over each body at once.
    for (size_t piece : {size_t{1}, size_t{13}, size_t{1} << 20}) {
      GzipDecoder d(c.limit);
      std::string out;
      platform::Status st;
      for (size_t at = 0; at < c.body.size() && st.ok(); at += piece) {
        st = d.Feed(std::string_view(c.body).substr(at, piece));
      }
      // The empty body never enters the loop above, so it is Finish that must refuse it.
      if (st.ok()) st = d.Finish(out);
      EXPECT_EQ(st.ok(), c.ok) << c.name << " piece " << piece << ": " << st.message();
      if (c.ok) {
        EXPECT_EQ(out, c.want) << c.name;
      }
    }
  }
}

TEST(GzipDecoderTest, ResetServesTheNextBody) {
  GzipDecoder d(1 << 20);
  std::string out;
  std::string gz = Compressed("[1]");
  // Five bytes end inside the 10-byte gzip header, so the decoder is left in the middle of a
  // member.
  ASSERT_TRUE(d.Feed(std::string_view(gz).substr(0, 5)).ok());
  d.Reset();  // a body abandoned half way
  out.clear();
  ASSERT_TRUE(d.Feed(Compressed("[2]")).ok());
  ASSERT_TRUE(d.Finish(out).ok());
  EXPECT_EQ(out, "[2]");
}

TEST(JsonLinesTest, OneCompactLinePerElementWithTextKept) {
  struct Case {
    std::string body;
    std::string want;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"[]", "", 0},
      {" [ ]\n", "", 0},
      {"[1]", "1\n", 1},
      {"[null,true,\"s\",1.500000,-0,1E+300]", "null\ntrue\n\"s\"\n1.500000\n-0\n1E+300\n", 6},
      {"[\n  {\"a\" : 1,\n   \"b\" : [ 1, 2 ]},\n  [ ],\n  { }\n]\n",
       "{\"a\":1,\"b\":[1,2]}\n[]\n{}\n", 3},
      // Separators and spaces inside strings stay as they are, escaped quotes included.
      {R"([" a, b ]","x\" ,[{","\\",{"k":"\u003c\" }"}])",
       "\" a, b ]\"\n\"x\\\" ,[{\"\n\"\\\\\"\n{\"k\":\"\\u003c\\\" }\"}\n", 4},
  };
  JsonLines splitter;
  for (const Case& c : cases) {
    std::string body = c.body;
    // Text already in the output must survive, as Append adds to it.
    std::string out = "previous\n";
    auto n = splitter.Append(body, out);
    ASSERT_TRUE(n.ok()) << c.body << ": " << n.status().message();
    EXPECT_EQ(*n, c.count) << c.body;
    EXPECT_EQ(out, "previous\n" + c.want) << c.body;
    EXPECT_EQ(body, c.body);
    // Counting only (a collector without output) agrees with the lines.
    auto counted = splitter.Count(body);
    ASSERT_TRUE(counted.ok()) << c.body;
    EXPECT_EQ(*counted, c.count) << c.body;
  }
}

// Among these are a trailing comma, a number with a leading zero and a raw control character
// inside a string. A failed Append must leave the output untouched, even for "[1] [2]", whose
// first array is complete.
TEST(JsonLinesTest, RejectsWhatIsNotAJsonArray) {
  JsonLines splitter;
  for (std::string body :
       {"", "{\"a\":1}", "\"s\"", "[1,", "[1,]", "[01]", "[1] [2]", "[\"\x01\"]"}) {
    std::string out;
    EXPECT_FALSE(splitter.Append(body, out).ok()) << body;
    EXPECT_EQ(out, "") << body;
    EXPECT_FALSE(splitter.Count(body).ok()) << body;
  }
}

}  // namespace
}  // namespace tools::collector
