#include "vornhttp/http/gzip_json_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornhttp/http/test_gzip.h"

namespace vornhttp::http {
namespace {

using testing::Gunzip;

// Reads a whole body in pieces of at most `cap` bytes.
platform::Result<std::string> ReadAll(GzipJsonBody& body, size_t cap) {
  std::string out;
  std::vector<char> buf(cap);
  for (;;) {
    SKARVEL_ASSIGN_OR_RETURN(size_t n, body.Read(buf.data(), cap));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

EncodeFn FromList(const std::vector<std::string>& values) {
  return [&values](size_t i, std::string& out) {
    out += values[i];
    return platform::Status::OK();
  };
}

TEST(GzipJsonBodyTest, WritesTheValuesAsOneArrayWhateverThePieceSize) {
  struct Case {
    std::vector<std::string> values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "[]\n"},
      {{"1"}, "[1]\n"},
      {{R"({"a":1})", "", R"("s")"}, "[{\"a\":1},null,\"s\"]\n"},
      {{"", ""}, "[null,null]\n"},
      {{R"({"k":"<&>"})", "[1,2]", "true"}, "[{\"k\":\"<&>\"},[1,2],true]\n"},
  };
  // Two objects in turn for every body, each handing its buffers back after a body: neither an
  // object's reuse nor buffers passed between objects may leak state.
  GzipJsonBody first, second;
  int turn = 0;
  for (const Case& c : cases) {
    for (size_t cap : {size_t{1}, size_t{7}, size_t{65536}}) {
      GzipJsonBody& body = turn++ % 3 == 1 ? second : first;
      EncodeFn encode = FromList(c.values);
      body.Reset(c.values.size(), encode);
      auto gz = ReadAll(body, cap);
      if (turn % 2 == 0) body.Release();
      ASSERT_TRUE(gz.ok()) << gz.status().message();
      EXPECT_EQ(Gunzip(*gz), c.want) << "cap " << cap;
      // A plain gzip header: magic, deflate, no optional fields (name, comment, extra).
      ASSERT_GE(gz->size(), 10u);
      EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
      EXPECT_EQ((*gz)[2], 8);
      EXPECT_EQ((*gz)[3], 0);
    }
  }
}

// A body beyond kWholeBytes is compressed while it is read: bytes flow before the last value is
// encoded, and the stream holds the same text as a small body would.
TEST(GzipJsonBodyTest, CompressedBytesFlowBeforeTheLastValueIsEncoded) {
  constexpr size_t kValues = 100'000;
  uint64_t state = 42;
  std::string want = "[";
  EncodeFn encode = [&](size_t i, std::string& out) {
    // Poorly compressible text, so the compressor cannot hold back much output.
    const size_t start = out.size();
    out += "{\"seq\":" + std::to_string(i) + ",\"r\":\"";
    for (int k = 0; k < 32; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      out += "0123456789abcdef"[state >> 60];
    }
    out += "\"}";
    if (i > 0) want += ',';
    want.append(out, start);
    return platform::Status::OK();
  };
  GzipJsonBody body;
  body.Reset(kValues, encode);
  char buf[16 * 1024];
  auto first = body.Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  EXPECT_GT(*first, 0u);
  // About kWholeBytes of text (a fifth of the values) is staged before the first bytes flow.
  EXPECT_LT(body.values_encoded(), kValues / 4);
  std::string gz(buf, *first);
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    gz.append(buf, *n);
  }
  EXPECT_EQ(body.values_encoded(), kValues);
  EXPECT_GT(want.size(), GzipJsonBody::kWholeBytes);
  EXPECT_EQ(Gunzip(gz), want + "]\n");
}

TEST(GzipJsonBodyTest, EncoderErrorEndsTheBodyWithThatError) {
  EncodeFn encode = [](size_t i, std::string& out) {
    if (i == 3) return platform::Status::Invalid("cannot encode value 3");
    out += "1";
    return platform::Status::OK();
  };
  GzipJsonBody body;
  body.Reset(10, encode);
  auto gz = ReadAll(body, 64);
  ASSERT_FALSE(gz.ok());
  EXPECT_EQ(gz.status(), platform::Status::Invalid("cannot encode value 3"));

  // The same object still produces a correct body afterwards.
  std::vector<std::string> values = {"2"};
  EncodeFn fine = FromList(values);
  body.Reset(1, fine);
  auto again = ReadAll(body, 64);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Gunzip(*again), "[2]\n");
}

}  // namespace
}  // namespace vornhttp::http
