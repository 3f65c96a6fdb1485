/*
 * Runs byte streams, cut into pieces at chosen places, through a Splitter and a MessageReader and
 * compares the messages and the error that come out. The tables go through the Split helper, which
 * feeds the pieces in order, ends the stream and keeps what was emitted before a failure. Tests
 * that look at the reader between pieces, or make the callback fail, drive a MessageReader
 * themselves.
 */
#include "kestrup/inputsource/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrup::inputsource {
namespace {

struct Result {
  std::vector<std::string> messages;
  std::string error;
};

// Feeds `pieces` one after the other, then ends the stream.
Result Split(const std::string& delimiter, const std::vector<std::string>& pieces,
             size_t max = 1 << 20) {
  auto splitter = Splitter::ForDelimiter(delimiter);
  EXPECT_TRUE(splitter.ok());
  MessageReader reader(*splitter, max);
  Result r;
  // The views are copied into owned strings because the result outlives the reader.
  auto emit = [&](std::string_view m) {
    r.messages.emplace_back(m);
    return platform::Status::OK();
  };
  for (const auto& p : pieces) {
    platform::Status st = reader.Feed(p, emit);
    // A failed Feed ends the run without Finish, so the messages emitted before it stay next to
    // the error and a test can check both.
    if (!st.ok()) {
      r.error = st.message();
      return r;
    }
  }
  platform::Status st = reader.Finish(emit);
  if (!st.ok()) r.error = st.message();
  return r;
}

using V = std::vector<std::string>;

// With a line feed as delimiter, a carriage return at the end of a message is dropped even when
// the line feed comes in the next piece: "rld\r" followed by "\n" completes "world". Finish emits
// a remainder only if bytes are left, so "a\n" gives one message and no empty second one.
TEST(SplitTest, Lines) {
  struct Case {
    const char* name;
    V pieces;
    V want;
  } cases[] = {
      {"final line without line feed", {"a\nb\nc\nc"}, {"a", "b", "c", "c"}},
      {"carriage returns before line feeds", {"a\r\nb\r\n"}, {"a", "b"}},
      {"carriage return of the last message", {"a\r\nb\r"}, {"a", "b"}},
      {"lone carriage returns stay", {"a\rb\n"}, {"a\rb"}},
      {"empty lines are messages", {"a\n\nb\n"}, {"a", "", "b"}},
      {"no bytes at the end, no message", {"a\n"}, {"a"}},
      {"nothing", {}, {}},
      {"pieces split anywhere", {"he", "llo\nwo", "rld\r", "\n", "x"}, {"hello", "world", "x"}},
      {"line feed alone in a piece", {"abc", "\n", "\n"}, {"abc", ""}},
  };
  for (const Case& c : cases) {
    Result r = Split("\n", c.pieces);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.messages, c.want) << c.name;
  }
}

// These delimiters match only as a whole, also across pieces: "one<E", "N", "D>two<" yields "one"
// when the third piece completes <END>, and "two<" waits for the rest. Carriage returns that are
// not part of the delimiter stay in the message.
TEST(SplitTest, Delimiters) {
  struct Case {
    const char* name;
    std::string delimiter;
    V pieces;
    V want;
  } cases[] = {
      {"two characters", "||", {"x||y||"}, {"x", "y"}},
      {"remainder at the end", "||", {"x||y"}, {"x", "y"}},
      {"delimiter across pieces", "||", {"x|", "|y|", "|z"}, {"x", "y", "z"}},
      {"empty message between delimiters", "||", {"x||||y||"}, {"x", "", "y"}},
      {"carriage returns are kept", ";", {"a\r;b\r"}, {"a\r", "b\r"}},
      {"line feed with carriage return is a delimiter of its own",
       "\r\n",
       {"a\r\nb\nc\r\n"},
       {"a", "b\nc"}},
      {"long delimiter in many pieces",
       "<END>",
       {"one<E", "N", "D>two<", "END", ">"},
       {"one", "two"}},
  };
  for (const Case& c : cases) {
    Result r = Split(c.delimiter, c.pieces);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.messages, c.want) << c.name;
  }
  auto bad = Splitter::ForDelimiter("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "unable to create splitFunc for delimiter ");
}

TEST(SplitTest, LongMessagesFailWithoutBeingBuffered) {
  // Up to the limit a message passes, in one piece or many.
  EXPECT_EQ(Split("\n", {"12345678\nab\n"}, 8).messages, (V{"12345678", "ab"}));
  EXPECT_EQ(Split("\n", {"1234", "5678", "\n"}, 8).messages, (V{"12345678"}));
  // The delimiter does not count towards the limit, even when it is itself split between two
  // pieces.
  EXPECT_EQ(Split("||", {"1234", "5678|", "|"}, 8).messages, (V{"12345678"}));

  struct Case {
    const char* name;
    V pieces;
    V before;
  } cases[] = {
      {"in one piece", {"ok\n123456789\nnext\n"}, {"ok"}},
      {"growing over pieces", {"ok\n1234", "5678", "9"}, {"ok"}},
      {"unfinished at the end of a piece", {"ok\n123456789"}, {"ok"}},
  };
  // Nine bytes are one too many for the limit of 8. The failure is final for the stream: "next" is
  // not emitted although its line is complete.
  for (const Case& c : cases) {
    Result r = Split("\n", c.pieces, 8);
    EXPECT_EQ(r.error, kMaxReadBufferReached) << c.name;
    EXPECT_EQ(r.messages, c.before) << c.name;
  }

  // A 100 MB line in 64 KiB pieces: the reader never holds more than the limit.
  auto splitter = Splitter::ForDelimiter("\n");
  MessageReader reader(*splitter, 1 << 20);
  const std::string piece(64 * 1024, 'x');
  platform::Status st;
  size_t fed = 0;
  for (; fed < 100u << 20 && st.ok(); fed += piece.size()) {
    st = reader.Feed(piece, [](std::string_view) { return platform::Status::OK(); });
    EXPECT_LE(reader.buffered(), (1u << 20) + 1);
  }
  EXPECT_EQ(st.message(), kMaxReadBufferReached);
  // The loop's increment still runs after the Feed that failed, so that piece is counted too.
  // Sixteen pieces fill the limit exactly, and the bound leaves room for 18.
  EXPECT_LE(fed, (1u << 20) + 2 * piece.size());
}

// The callback's error comes back from Feed with its message, and "c", already complete in the
// same piece, is not emitted any more.
TEST(SplitTest, EmitErrorsStopTheStream) {
  auto splitter = Splitter::ForDelimiter("\n");
  MessageReader reader(*splitter, 100);
  int calls = 0;
  platform::Status st = reader.Feed("a\nb\nc\n", [&](std::string_view) {
    return ++calls == 2 ? platform::Status::Cancelled("input outlet closed")
                        : platform::Status::OK();
  });
  EXPECT_EQ(st.message(), "input outlet closed");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kestrup::inputsource
