/*
 * Checks the RESP parser, the request writer and the reply conversions on byte strings held in
 * memory, without a server. The parser tests feed the same kinds of wire text whole, in pieces,
 * cut short and malformed, and compare the replies, the exact error messages and the count of
 * bytes still buffered. ParseAll serves the table of well-formed replies; the other parser tests
 * drive ReplyParser directly because they look at its state between calls.
 */
#include "libtorva/common/redis/resp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/testing/temp_dir.h"

namespace torva::common::redis {
namespace {

// Every reply of `wire`, fed at once.
std::vector<Reply> ParseAll(std::string_view wire, platform::Status* error = nullptr) {
  ReplyParser p;
  p.Append(wire);
  std::vector<Reply> out;
  for (;;) {
    auto r = p.Next();
    // Replies parsed before the failure are still returned. A caller that passes no `error` cannot
    // tell a failure from the end of the input.
    if (!r.ok()) {
      if (error != nullptr) *error = r.status();
      return out;
    }
    if (!r->has_value()) return out;
    out.push_back(std::move(**r));
  }
}

TEST(ReplyParserTest, EveryKindOfReply) {
  // The explicit length is needed because a plain literal would end at the zero byte. The text
  // also holds CRLF, so a parser that searched for the line end instead of counting 5 bytes would
  // cut it short.
  const std::string binary("a\r\n\0b", 5);
  struct Case {
    std::string wire;
    Reply want;
  } cases[] = {
      {"+OK\r\n", Reply::Simple("OK")},
      {"+\r\n", Reply::Simple("")},
      {"-ERR unknown command 'FOO'\r\n", Reply::Error("ERR unknown command 'FOO'")},
      {":0\r\n", Reply::Integer(0)},
      {":-42\r\n", Reply::Integer(-42)},
      {":9223372036854775807\r\n", Reply::Integer(INT64_MAX)},
      {"$5\r\nhello\r\n", Reply::Bulk("hello")},
      {"$0\r\n\r\n", Reply::Bulk("")},
      {"$5\r\n" + binary + "\r\n", Reply::Bulk(binary)},  // binary-safe
      {"$-1\r\n", Reply::Nil()},
      {"*-1\r\n", Reply::Nil()},
      {"*0\r\n", Reply::Array({})},
      {"*3\r\n:1\r\n$3\r\nfoo\r\n$-1\r\n",
       Reply::Array({Reply::Integer(1), Reply::Bulk("foo"), Reply::Nil()})},
      // One slow-log entry as the server sends it.
      {"*1\r\n*6\r\n:14\r\n:1700000000\r\n:15\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"
       "$15\r\n127.0.0.1:50000\r\n$0\r\n\r\n",
       Reply::Array(
           {Reply::Array({Reply::Integer(14), Reply::Integer(1700000000), Reply::Integer(15),
                          Reply::Array({Reply::Bulk("SET"), Reply::Bulk("k"), Reply::Bulk("v")}),
                          Reply::Bulk("127.0.0.1:50000"), Reply::Bulk("")})})},
  };
  for (const Case& c : cases) {
    platform::Status error;
    auto got = ParseAll(c.wire, &error);
    ASSERT_TRUE(error.ok()) << c.wire << ": " << error.message();
    // Exactly one reply must come out: a parser that split a nested array or left its tail behind
    // would change the count.
    ASSERT_EQ(got.size(), 1u) << c.wire;
    EXPECT_EQ(got[0], c.want) << got[0].DebugString() << " for " << c.wire;
  }
}

TEST(ReplyParserTest, PipelinedRepliesInOrderWhateverTheChunks) {
  std::string wire;
  std::vector<Reply> want;
  // The numbers run from 0 to 199, so the bulk strings have lengths of 1, 2 and 3. The error
  // inside each array is an ordinary element and must not make Next fail.
  for (int i = 0; i < 200; ++i) {
    wire += ":" + std::to_string(i) + "\r\n";
    want.push_back(Reply::Integer(i));
    wire += "*2\r\n$" + std::to_string(std::to_string(i).size()) + "\r\n" + std::to_string(i) +
            "\r\n-ERR no " + std::to_string(i) + "\r\n";
    want.push_back(Reply::Array(
        {Reply::Bulk(std::to_string(i)), Reply::Error("ERR no " + std::to_string(i))}));
  }
  wire += "$-1\r\n";
  want.push_back(Reply::Nil());

  // Byte by byte, then in random chunks: a reply is complete only once all its bytes came.
  std::mt19937 rng(platform::testing::TestSeed());
  // The generator lives outside the loop, so the random rounds go on drawing from one sequence
  // instead of repeating the same cuts.
  for (int round = 0; round < 4; ++round) {
    ReplyParser p;
    std::vector<Reply> got;
    size_t i = 0;
    while (i < wire.size()) {
      // Round 0 sends single bytes, which cuts at each possible position, also between '\r' and
      // '\n'. The other rounds send 1 to 13 bytes, and the next line trims the last chunk to what
      // is left.
      size_t n = round == 0 ? 1 : 1 + rng() % 13;
      n = std::min(n, wire.size() - i);
      char* room = p.Prepare(n);
      std::memcpy(room, wire.data() + i, n);
      p.Commit(n);
      i += n;
      // One chunk can finish several replies, for example the tail of an array followed by
      // ":1\r\n", so Next is called until it has nothing more.
      for (;;) {
        auto r = p.Next();
        ASSERT_TRUE(r.ok()) << r.status().message();
        if (!r->has_value()) break;
        got.push_back(std::move(**r));
      }
    }
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_EQ(p.buffered(), 0u);
  }
}

// The inputs stop at different points: before any byte, inside a line, between '\r' and '\n',
// inside a bulk string or its closing CRLF, and between array elements. In the last one the inner
// array is complete but the outer is not.
TEST(ReplyParserTest, IncompleteRepliesWait) {
  for (std::string_view part : {"", "+O", "+OK\r", ":12", "$5\r\nhel", "$5\r\nhello",
                                "$5\r\nhello\r", "*2\r\n:1\r\n", "*2\r\n*1\r\n:1\r\n$3\r\nab"}) {
    ReplyParser p;
    p.Append(part);
    auto r = p.Next();
    ASSERT_TRUE(r.ok()) << part << ": " << r.status().message();
    EXPECT_FALSE(r->has_value()) << part;
    // Nothing may be consumed while a reply is incomplete, not even the array elements already
    // read, since the next call starts again at the first byte.
    EXPECT_EQ(p.buffered(), part.size());
  }
}

TEST(ReplyParserTest, GarbageIsAProtocolErrorForGood) {
  std::string deep;
  // 100 nested arrays exceed the default depth limit of 64, so parsing fails before it reaches the
  // integer at the bottom.
  for (int i = 0; i < 100; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  struct Case {
    std::string wire, error;
  } cases[] = {
      {"HTTP/1.1 400 Bad Request\r\n", "protocol error: unexpected reply type byte 0x48"},
      {std::string("\x00\x01\x02", 3), "protocol error: unexpected reply type byte 0x00"},
      {":12a\r\n", "protocol error: bad number \"12a\""},
      {":\r\n", "protocol error: bad number \"\""},
      {":99999999999999999999\r\n", "protocol error: bad number \"99999999999999999999\""},
      {"$-2\r\n", "protocol error: bad bulk string length -2"},
      {"$3\r\nabcd\r\n", "protocol error: bulk string not ended by CRLF"},
      {"$999999999999\r\n", "protocol error: bad bulk string length 999999999999"},
      {"*-5\r\n", "protocol error: bad array length -5"},
      {"+OK\rX", "protocol error: carriage return without line feed"},
      {"_\r\n", "protocol error: unexpected reply type byte 0x5f"},  // a newer protocol's nil
      {"+" + std::string(70 * 1024, 'a'), "protocol error: line too long"},
      {deep, "protocol error: arrays nested too deep"},
  };
  // Some cases fail before their input is complete: the wrong type byte is refused without a line
  // end, the huge bulk length without its body, and the 70 KiB line because it passes the 64 KiB
  // limit with no carriage return.
  for (const Case& c : cases) {
    ReplyParser p;
    p.Append(c.wire);
    auto r = p.Next();
    ASSERT_FALSE(r.ok()) << c.wire.substr(0, 40);
    EXPECT_EQ(r.status().message(), c.error);
    // These bytes are a valid reply on their own, yet the stored error must win over them.
    p.Append("+OK\r\n");
    EXPECT_FALSE(p.Next().ok()) << "a parser that lost step stays failed";
  }
}

TEST(CommandTest, RequestFormAndPipelines) {
  std::string out;
  AppendCommand(&out, {"SLOWLOG", "GET"});
  // The value is 5 bytes with a CRLF and a zero byte inside, so its length must come from the view
  // and not from a terminator.
  AppendCommand(&out, {"SET", "k", std::string_view("a\r\nb\0", 5)});
  AppendCommand(&out, {"PING"});
  using namespace std::string_view_literals;
  // The sv suffix gives the expected text its full length; as a plain C string it would end at the
  // zero byte in the SET command.
  EXPECT_EQ(out,
            "*2\r\n$7\r\nSLOWLOG\r\n$3\r\nGET\r\n"
            "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\r\nb\0\r\n"
            "*1\r\n$4\r\nPING\r\n"sv);
}

TEST(ConversionTest, ValuesAsCallersReadThem) {
  EXPECT_EQ(*AsInteger(Reply::Integer(7)), 7);
  EXPECT_EQ(*AsInteger(Reply::Bulk("-12")), -12);
  EXPECT_EQ(AsInteger(Reply::Bulk("12x")).status().message(),
            "redis: cannot read bulk string as integer");
  EXPECT_EQ(AsInteger(Reply::Error("ERR no")).status().message(), "ERR no");
  EXPECT_EQ(*AsText(Reply::Simple("OK")), "OK");
  EXPECT_EQ(*AsText(Reply::Integer(3)), "3");
  EXPECT_EQ(AsText(Reply::Nil()).status().message(), "redis: cannot read nil as text");
  EXPECT_EQ(*AsTexts(Reply::Array({Reply::Bulk("a"), Reply::Bulk("b")})),
            (std::vector<std::string>{"a", "b"}));
  // The message says "text" and not "list of texts" because the nested array fails as an element,
  // in AsText.
  EXPECT_EQ(AsTexts(Reply::Array({Reply::Bulk("a"), Reply::Array({})})).status().message(),
            "redis: cannot read array as text");
  EXPECT_EQ(AsTexts(Reply::Bulk("a")).status().message(),
            "redis: cannot read bulk string as list of texts");
  EXPECT_TRUE(Reply::Simple("OK").AsStatus().ok());
  EXPECT_EQ(Reply::Error("NOAUTH Authentication required.").AsStatus().message(),
            "NOAUTH Authentication required.");
}

}  // namespace
}  // namespace torva::common::redis
