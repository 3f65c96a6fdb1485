/*
 * Runs line readers over in-memory and generated streams and compares the decoded lines, their raw
 * byte counts and the closing status with known results. Most tables go through MakeReader and
 * ReadAll; tests about waiting, errors or truncation call Next directly, so that they can change
 * the stream between calls. A reader holds only a pointer to its stream, so each test keeps the
 * stream alive for as long as it reads. Small buffers and chunks push terminators and characters
 * across read borders. Later tests set a bounded reader against an unbounded one, then cover the
 * message reader above the lines and the zero-byte detector below them.
 */
#include "libtorva/reader/readfile/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/reader/limit.h"
#include "libtorva/reader/readfile/null_detector.h"
#include "libtorva/reader/readfile/test_stream.h"
#include "libtorva/reader/strip_newline.h"
#include "platform/testing/temp_dir.h"

namespace torva::reader::readfile {
namespace {

using reader::LineTerminator;
using testing::MemoryStream;
using Lines = std::vector<std::pair<std::string, int64_t>>;

// Leaves max_bytes at its default of 0, so readers built here return a line whole whatever its
// length. Tests of the bound call LineReader::New themselves.
std::unique_ptr<LineReader> MakeReader(reader::ByteStream* s, std::string_view encoding,
                                       LineTerminator t, size_t buffer_size = 16384,
                                       reader::LogFunc log = nullptr) {
  auto factory = FindEncoding(encoding);
  EXPECT_TRUE(factory.has_value()) << encoding;
  auto enc = (*factory)(*s);
  EXPECT_TRUE(enc.ok()) << enc.status().message();
  auto r = LineReader::New(s, std::move(enc).value(), buffer_size, t, std::move(log));
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r).value();
}

// Reads lines until an error; returns the lines and stores the error.
Lines ReadAll(LineReader* r, platform::Status* last = nullptr) {
  Lines out;
  while (true) {
    std::string line;
    // Starts at a value no real line can have, so a successful Next that left the count unset
    // would show up as a mismatch.
    int64_t bytes = -1;
    platform::Status st = r->Next(&line, &bytes);
    // The end of the data is an error status too, so this is the normal way out. Bytes after the
    // last terminator are not in the result; they stay with the reader.
    if (!st.ok()) {
      if (last) *last = st;
      return out;
    }
    out.emplace_back(line, bytes);
  }
}

// The expected lists also show what is held back. With carriage return plus line feed as the
// terminator, "a\r\nb\n" gives one line of 3 bytes, and "b\n" is not returned because its lone
// line feed ends nothing.
TEST(LineReaderTest, SplitsAtEveryTerminator) {
  struct Case {
    LineTerminator t;
    std::string data;
    Lines want;
  };
  const std::vector<Case> cases = {
      {LineTerminator::kAutoLineEnding, "a\r\nb\n", {{"a\r\n", 3}, {"b\n", 2}}},
      {LineTerminator::kLineFeed, "a\r\nb\n", {{"a\r\n", 3}, {"b\n", 2}}},
      {LineTerminator::kCarriageReturnLineFeed, "a\r\nb\n", {{"a\r\n", 3}}},
      {LineTerminator::kVerticalTab, "a\vb\nc\v", {{"a\v", 2}, {"b\nc\v", 4}}},
      {LineTerminator::kFormFeed, "a\fbc\f", {{"a\f", 2}, {"bc\f", 3}}},
      {LineTerminator::kCarriageReturn, "a\rb\r\n", {{"a\r", 2}, {"b\r", 2}}},
      {LineTerminator::kNextLine,
       "a\x85"
       "b\x85",
       {{"a\x85", 2}, {"b\x85", 2}}},
      {LineTerminator::kLineSeparator,
       "a\xE2\x80\xA8"
       "b\n\xE2\x80\xA8",
       {{"a\xE2\x80\xA8", 4}, {"b\n\xE2\x80\xA8", 5}}},
      {LineTerminator::kParagraphSeparator,
       "a\xE2\x80\xA9\xE2\x80\xA8\xE2\x80\xA9",
       {{"a\xE2\x80\xA9", 4}, {"\xE2\x80\xA8\xE2\x80\xA9", 6}}},
      {LineTerminator::kNullTerminator,
       std::string("a\0bc\0", 5),
       {{std::string("a\0", 2), 2}, {std::string("bc\0", 3), 3}}},
  };
  for (const auto& c : cases) {
    // With a buffer of one byte a terminator such as E2 80 A8 arrives over three reads, so the
    // search must still find it when only its start was there the time before.
    for (size_t buf : {size_t{1}, size_t{2}, size_t{16384}}) {
      MemoryStream s(c.data);
      auto r = MakeReader(&s, "plain", c.t, buf);
      platform::Status last;
      EXPECT_EQ(ReadAll(r.get(), &last), c.want)
          << reader::LineTerminatorName(c.t) << " buffer " << buf;
      // The reader has to stop because the stream ended and not for another reason, even when
      // unfinished bytes are left over.
      EXPECT_TRUE(reader::IsEndOfFile(last)) << last.message();
    }
  }
}

TEST(LineReaderTest, DecodesEncodingsWithExactByteCounts) {
  struct Case {
    std::string encoding;
    std::string data;
    Lines want;
  };
  // Counts are raw sizes, not decoded ones: "caf\xE9\n" counts 5 although its UTF-8 text has 6
  // bytes. The number of replacement characters matters as well: the cut sequence E2 82 becomes
  // one U+FFFD, while ED A0 80 becomes three. In the EBCDIC rows the line feed is the byte 25, so
  // the terminator has to be searched in its encoded form.
  const std::vector<Case> cases = {
      {"utf-8",
       "a\xFF"
       "b\n\xE2\x82\n",
       {{"a\xEF\xBF\xBD"
         "b\n",
         4},
        {"\xEF\xBF\xBD\n", 3}}},
      {"utf-8", "\xED\xA0\x80x\n", {{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\n", 5}}},
      {"iso8859-1", "caf\xE9\n", {{"caf\xC3\xA9\n", 5}}},
      {"ISO8859-15", "\xA4\n", {{"\xE2\x82\xAC\n", 2}}},
      {"windows1252", "\x80\r\n", {{"\xE2\x82\xAC\r\n", 3}}},
      {"koi8r", "\xC1\n", {{"\xD0\xB0\n", 2}}},
      {"ebcdic-1040", "\x9F\x25", {{"\xE2\x82\xAC\n", 2}}},
      {"ebcdic-037", "\x9F\x25", {{"\xC2\xA4\n", 2}}},
      {"gbk", "\xC4\xE3\xBA\xC3\n", {{"\xE4\xBD\xA0\xE5\xA5\xBD\n", 5}}},
      {"shift_jis", "\x82\xA0\n", {{"\xE3\x81\x82\n", 3}}},
      {"utf-16le", std::string("h\0i\0\n\0", 6), {{"hi\n", 6}}},
      {"utf-16be", std::string("\0h\0\n", 4), {{"h\n", 4}}},
      // U+0A2E U+4E00: the bytes 0A 00 straddle the two characters and are not a line feed.
      {"utf-16le", std::string("\x2E\x0A\x00\x4E\x0A\x00", 6), {{"\xE0\xA8\xAE\xE4\xB8\x80\n", 6}}},
      // A lone surrogate becomes U+FFFD.
      {"utf-16le", std::string("\x00\xD8\n\x00", 4), {{"\xEF\xBF\xBD\n", 4}}},
      // U+1F600 as a surrogate pair.
      {"utf-16be", std::string("\xD8\x3D\xDE\x00\x00\n", 6), {{"\xF0\x9F\x98\x80\n", 6}}},
  };
  for (const auto& c : cases) {
    // Buffers of 1 and 3 bytes end in the middle of two-byte units. The pair D8 3D DE 00, for
    // instance, is split after DE by a buffer of 3 and must still decode to one character.
    for (size_t buf : {size_t{1}, size_t{3}, size_t{16384}}) {
      MemoryStream s(c.data);
      auto r = MakeReader(&s, c.encoding, LineTerminator::kAutoLineEnding, buf);
      EXPECT_EQ(ReadAll(r.get()), c.want) << c.encoding << " buffer " << buf;
    }
  }
}

TEST(LineReaderTest, TerminatorsInUtf16) {
  struct Case {
    LineTerminator t;
    std::string data;  // UTF-16LE
    Lines want;
  };
  // In the first case the terminator is the four bytes 0D 00 0A 00. The line "a" takes 2 + 4 = 6
  // raw bytes, and the remaining 4 bytes, "b" with a bare line feed, stay unreturned.
  const std::vector<Case> cases = {
      {LineTerminator::kCarriageReturnLineFeed,
       std::string("a\0\r\0\n\0b\0\n\0", 10),
       {{"a\r\n", 6}}},
      {LineTerminator::kLineSeparator, std::string("a\0\x28\x20", 4), {{"a\xE2\x80\xA8", 4}}},
      {LineTerminator::kNextLine, std::string("a\0\x85\0", 4), {{"a\xC2\x85", 4}}},
  };
  for (const auto& c : cases) {
    MemoryStream s(c.data);
    auto r = MakeReader(&s, "utf-16le", c.t);
    EXPECT_EQ(ReadAll(r.get()), c.want) << reader::LineTerminatorName(c.t);
  }
}

// The terminator is the single byte 85 in the file but C2 85 after decoding. Stripping works on
// decoded text, so it has to remove two bytes; removing one would leave a stray C2 behind.
TEST(LineReaderTest, NextLineInLatin1StripsWholeCharacter) {
  MemoryStream s("ab\x85");
  auto r = MakeReader(&s, "iso8859-1", LineTerminator::kNextLine);
  std::string line;
  int64_t bytes = 0;
  ASSERT_TRUE(r->Next(&line, &bytes).ok());
  EXPECT_EQ(line, "ab\xC2\x85");
  EXPECT_EQ(bytes, 3);
  EXPECT_EQ(reader::StripNewline::TerminatorLength(line, LineTerminator::kNextLine), 2u);
}

TEST(LineReaderTest, TerminatorWithoutFormInEncodingFails) {
  MemoryStream s("");
  auto enc = (*FindEncoding("iso8859-1"))(s);
  ASSERT_TRUE(enc.ok());
  // U+2028 has no code in ISO 8859-1, so the failure must come from New and not from a later read.
  EXPECT_FALSE(
      LineReader::New(&s, std::move(enc).value(), 16, LineTerminator::kLineSeparator).ok());
  // The cast makes a value outside the enum's table; New has to reject it and name the number.
  auto r = LineReader::New(&s, NewPlainEncoding(), 16, static_cast<LineTerminator>(42));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "unknown line terminator: 42");
}

TEST(LineReaderTest, PartialLineWaitsForItsTerminator) {
  // At most 4 bytes come per read: "firs", then "t\nse", then "c". When the first line is
  // returned, two bytes of the next one are already buffered.
  MemoryStream s("first\nsec", 4);
  auto r = MakeReader(&s, "plain", LineTerminator::kAutoLineEnding, 4);
  std::string line;
  int64_t bytes = 0;
  ASSERT_TRUE(r->Next(&line, &bytes).ok());
  EXPECT_EQ(line, "first\n");
  EXPECT_EQ(bytes, 6);
  // Asking again at the end must neither lose the pending "sec" nor add it twice; the count of 8
  // further down would show either.
  for (int i = 0; i < 3; ++i) {
    platform::Status st = r->Next(&line, &bytes);
    EXPECT_TRUE(reader::IsEndOfFile(st)) << st.message();
  }
  s.Write("ond");
  // The new bytes are taken in, but without a terminator the call still ends with the stream's own
  // end of data.
  EXPECT_TRUE(reader::IsEndOfFile(r->Next(&line, &bytes)));
  s.Write("\r\nthird\n");
  ASSERT_TRUE(r->Next(&line, &bytes).ok());
  EXPECT_EQ(line, "second\r\n");
  // Three bytes from before the first end of data, three from the second write and two for the
  // terminator.
  EXPECT_EQ(bytes, 8);
  ASSERT_TRUE(r->Next(&line, &bytes).ok());
  EXPECT_EQ(line, "third\n");
}

TEST(LineReaderTest, ReadErrorKeepsBytes) {
  MemoryStream s("ab", 2);
  // The queued error comes back together with the bytes of the same read, so "ab" arrives with a
  // failed status. The reader has to keep those bytes before it passes the error on, or the line
  // below would be "c\n" with a count of 2.
  s.FailNextRead(platform::Status::Error("disk on fire"));
  auto r = MakeReader(&s, "plain", LineTerminator::kLineFeed, 8);
  std::string line;
  int64_t bytes = 0;
  EXPECT_EQ(r->Next(&line, &bytes).message(), "disk on fire");
  s.Write("c\n");
  ASSERT_TRUE(r->Next(&line, &bytes).ok());
  EXPECT_EQ(line, "abc\n");
  EXPECT_EQ(bytes, 4);
}

TEST(LineReaderTest, EmptyReadWithoutErrorIsNoMoreBytes) {
  class Empty final : public reader::ByteStream {
   public:
    // Success with zero bytes is no progress. A reader that simply tried again would loop forever
    // on this stream, so Next must turn it into an error.
    platform::Status Read(std::span<char>, size_t* n) override {
      *n = 0;
      return platform::Status::OK();
    }
  } s;
  auto r = LineReader::New(&s, NewPlainEncoding(), 16, LineTerminator::kLineFeed);
  ASSERT_TRUE(r.ok());
  std::string line;
  int64_t bytes = 0;
  EXPECT_EQ((*r)->Next(&line, &bytes).message(), "No more bytes");
}

TEST(LineReaderTest, BinaryWithNulBytesPassesThrough) {
  std::string data;
  for (int i = 0; i < 256; ++i) {
    // Leaving out the line feed keeps the other 255 byte values on one line. With its terminator
    // that line has 256 bytes, and the second line adds 5.
    if (i != '\n') data.push_back(static_cast<char>(i));
  }
  data += "\n";
  data += std::string("\0\0\0\0\n", 5);
  MemoryStream s(data, 7);
  auto r = MakeReader(&s, "plain", LineTerminator::kLineFeed, 7);
  Lines lines = ReadAll(r.get());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first + lines[1].first, data);
  EXPECT_EQ(lines[0].second + lines[1].second, static_cast<int64_t>(data.size()));
}

// Random files of mixed lines in several encodings: the byte counts add up to the file size and
// the lines put together give the decoded file.
TEST(LineReaderTest, ByteCountsSumToFileSize) {
  // The fixed seed makes each run use the same files.
  std::mt19937 rng(7);
  // A carriage return may land anywhere, also right before the line feed; it has to stay in the
  // line for the joined text to match.
  const std::vector<std::string> pieces = {"a", "xyz", "\xC3\xA9", "\r", " ", "\t", "\xE2\x82\xAC"};
  for (std::string encoding : {"plain", "utf-8", "utf-16be", "utf-16le"}) {
    for (int round = 0; round < 20; ++round) {
      std::string text;
      int lines = 1 + static_cast<int>(rng() % 50);
      for (int l = 0; l < lines; ++l) {
        int len = static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
        // Each line gets its terminator, the last one too, so nothing is held back at the end and
        // the counts can add up to the whole file.
        text += "\n";
      }
      std::string raw = text;
      if (encoding.starts_with("utf-16")) {
        // The factory wants a stream, but only Encode is needed here, so it gets an empty one.
        MemoryStream none("");
        raw = (*(*FindEncoding(encoding))(none))->Encode(text).value();
      }
      size_t buf = 1 + rng() % 64;
      // Chunk size and buffer size are drawn separately, so either one can be what limits a read.
      MemoryStream s(raw, 1 + rng() % 100);
      auto r = MakeReader(&s, encoding, LineTerminator::kAutoLineEnding, buf);
      int64_t sum = 0;
      std::string joined;
      for (const auto& [line, bytes] : ReadAll(r.get())) {
        sum += bytes;
        joined += line;
      }
      EXPECT_EQ(sum, static_cast<int64_t>(raw.size())) << encoding;
      EXPECT_EQ(joined, text) << encoding;
    }
  }
}

// The line reader has no bound here: the cut to 1000 bytes is made by LimitReader at the top of
// the chain. The byte count must pass through all the layers unchanged, 10485760 for the text plus
// 1 for the line feed, although the content is far shorter.
TEST(LineReaderTest, HugeLineIsCutWithExactByteCount) {
  const size_t kLine = 10 * 1024 * 1024;
  std::string data(kLine, 'x');
  data += "\nnext\n";
  MemoryStream s(std::move(data));
  auto lines = MakeReader(&s, "plain", LineTerminator::kAutoLineEnding);
  EncodeReader bottom(std::move(lines));
  reader::StripNewline strip(&bottom, LineTerminator::kAutoLineEnding);
  reader::LimitReader limit(&strip, 1000);
  reader::Message m;
  ASSERT_TRUE(limit.Next(&m).ok());
  EXPECT_EQ(m.content, std::string(1000, 'x'));
  EXPECT_EQ(m.bytes, static_cast<int64_t>(kLine + 1));
  ASSERT_TRUE(m.fields.has_value());
  EXPECT_EQ(m.fields->String(), R"({"log":{"flags":["truncated"]}})");
  ASSERT_TRUE(limit.Next(&m).ok());
  EXPECT_EQ(m.content, "next");
  EXPECT_EQ(m.bytes, 5);
  // The same message object is used again, so the truncated flag of the first line must not carry
  // over to the second.
  EXPECT_FALSE(m.fields.has_value());
}

// A file of `length` bytes of `fill` (after an optional head), written as it is read: nothing
// of it is held in memory. After `length` bytes it reports the end of the data until `Append`.
class LongLineStream final : public reader::ByteStream {
 public:
  LongLineStream(std::string head, char fill, size_t length)
      : head_(std::move(head)), fill_(fill), length_(length) {}
  void Append(std::string_view more) { tail_.append(more); }
  // Called at every read with what the reader then holds.
  std::function<void()> on_read;

  platform::Status Read(std::span<char> buf, size_t* n) override {
    // Runs before any byte is handed out, so it samples the reader at the moment it asks for more.
    if (on_read) on_read();
    size_t k = 0;
    // pos_ counts over head, fill and tail laid end to end, so one read can cross from one part
    // into the next.
    while (k < buf.size()) {
      if (pos_ < head_.size()) {
        buf[k++] = head_[pos_++];
      } else if (pos_ < head_.size() + length_) {
        // The run stops at the end of the buffer or of the fill, whichever comes first.
        size_t run = std::min(buf.size() - k, head_.size() + length_ - pos_);
        std::fill_n(buf.data() + k, run, fill_);
        k += run;
        pos_ += run;
      } else if (pos_ < head_.size() + length_ + tail_.size()) {
        buf[k++] = tail_[pos_ - head_.size() - length_];
        ++pos_;
      } else {
        break;
      }
    }
    *n = k;
    // The end is worked out anew at each call, so reading goes on at the same position once the
    // tail has grown.
    return k == 0 ? reader::EndOfFile() : platform::Status::OK();
  }

 private:
  std::string head_;
  char fill_;
  size_t length_;
  std::string tail_;
  size_t pos_ = 0;
};

// A line of 64 MiB, first still growing without its terminator, then complete: the reader holds
// about max_bytes and a few reads, counts every byte and keeps the start of the line.
TEST(LineReaderBoundTest, MemoryStaysBoundedForAnyLineLength) {
  // The long line is 64 times the bound. The limit below comes to 1.75 MiB, so a reader that
  // buffered the line whole would pass it early.
  const size_t kMaxBytes = 1 << 20, kLong = 64 << 20, kBuffer = 16384;
  LongLineStream s("first\n", 'x', kLong);
  auto made = LineReader::New(&s, (*FindEncoding("utf-8"))(s).value(), kBuffer,
                              LineTerminator::kAutoLineEnding, nullptr, kMaxBytes);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<LineReader> r = std::move(made).value();
  size_t peak = 0;
  // Set only after the reader exists, because the hook looks into it.
  s.on_read = [&] { peak = std::max(peak, r->MemoryHeld()); };
  // The kept text, the slack of its growth, and the raw buffer of a few reads.
  const size_t kBound = kMaxBytes + kMaxBytes / 2 + 256 * 1024;

  std::string line;
  int64_t bytes = 0;
  // Starts as true so that the check after the first line proves Next writes the flag for uncut
  // lines too.
  bool truncated = true;
  ASSERT_TRUE(r->Next(&line, &bytes, &truncated).ok());
  EXPECT_EQ(line, "first\n");
  EXPECT_FALSE(truncated);
  // The long line has no terminator yet: nothing comes out, and its bytes are not held.
  EXPECT_TRUE(reader::IsEndOfFile(r->Next(&line, &bytes, &truncated)));
  EXPECT_LT(peak, kBound);
  EXPECT_LT(r->MemoryHeld(), kBound);

  s.Append("\r\nlast\n");
  ASSERT_TRUE(r->Next(&line, &bytes, &truncated).ok());
  EXPECT_TRUE(truncated);
  // The terminator came long after the text was cut, yet its two bytes are counted.
  EXPECT_EQ(bytes, static_cast<int64_t>(kLong + 2));
  // The kept start is 1048576 + 16 = 1048592 bytes, with no terminator at its end.
  EXPECT_EQ(line, std::string(kMaxBytes + LineReader::kCutSlack, 'x'));
  ASSERT_TRUE(r->Next(&line, &bytes, &truncated).ok());
  // The cut must end with its own line: the next one comes out whole, with its own count and an
  // unset flag.
  EXPECT_EQ(line, "last\n");
  EXPECT_EQ(bytes, 5);
  EXPECT_FALSE(truncated);
  EXPECT_LT(peak, kBound);
}

// The bounded reader against the unbounded one over random files whose lines are short, near
// max_bytes, near the point where a long line starts to be taken out of the buffer, or much longer,
// in several encodings and read sizes: a line of up to max_bytes comes out exactly as before; a
// longer one keeps the start of the same text, flagged, with the same byte count.
TEST(LineReaderBoundTest, AgreesWithUnboundedReader) {
  // The seed is part of the trace message below, so a failing run can be repeated.
  const uint32_t seed = platform::testing::TestSeed();
  std::mt19937 rng(seed);
  struct Enc {
    std::string name;
    std::vector<std::string> pieces;  // text pieces; raw bytes for plain and utf-8
    bool encode;                      // pieces are text to encode into the file's encoding
  };
  const std::vector<Enc> encodings = {
      {"plain", {"a", "xyz", "\r", "\xC3\xA9", "\xFF"}, false},
      {"utf-8",
       {"a", "xyz", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82", "\xFF"},
       false},
      {"utf-16le", {"a", "xyz", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\r"}, true},
      {"utf-16be", {"a", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, true},
      {"gbk", {"a", "xyz", "\xE4\xB8\xAD", "\r"}, true},
  };
  for (const Enc& enc : encodings) {
    for (int round = 0; round < 8; ++round) {
      // The largest bound keeps most long lines whole although they were decoded in pieces.
      const size_t max_bytes = std::vector<size_t>{64, 5000, 70000, 250000}[rng() % 4];
      std::vector<size_t> lengths;
      for (int i = 0; i < 12; ++i) {
        switch (rng() % 4) {
          case 0:
            lengths.push_back(rng() % 40);
            break;
          case 1:
            // Lengths run from 4 below the bound to 35 above it, which covers lines that fit,
            // lines that end within the slack of 16 and lines just past it.
            lengths.push_back(max_bytes - 4 + rng() % 40);
            break;
          case 2:
            lengths.push_back(60000 + rng() % 12000);
            break;
          default:
            lengths.push_back(100000 + rng() % 200000);
            break;
        }
      }
      std::string text;
      for (size_t len : lengths) {
        // Whole pieces are added until the length is reached, so a line may end a few bytes past
        // its target but never inside a piece.
        std::string line;
        while (line.size() < len) line += enc.pieces[rng() % enc.pieces.size()];
        text += line + (rng() % 2 ? "\r\n" : "\n");
      }
      std::string raw = text;
      if (enc.encode) {
        MemoryStream none("");
        raw = (*(*FindEncoding(enc.name))(none))->Encode(text).value();
      }
      const size_t buf = 1 + rng() % 20000, chunk = 1 + rng() % 30000;
      SCOPED_TRACE(enc.name + " max_bytes " + std::to_string(max_bytes) + " buffer " +
                   std::to_string(buf) + " seed " + std::to_string(seed));
      // Each reader gets its own stream because reading moves the position; the same chunk size
      // gives both the same reads.
      MemoryStream full_stream(raw, chunk), bounded_stream(raw, chunk);
      auto full = MakeReader(&full_stream, enc.name, LineTerminator::kAutoLineEnding, buf);
      auto factory = FindEncoding(enc.name);
      auto bounded = LineReader::New(&bounded_stream, (*factory)(bounded_stream).value(), buf,
                                     LineTerminator::kAutoLineEnding, nullptr, max_bytes);
      ASSERT_TRUE(bounded.ok());
      // Runs until both readers fail at the same line; the check on ok() catches one ending before
      // the other.
      for (size_t i = 0;; ++i) {
        std::string want, got;
        int64_t want_bytes = 0, got_bytes = 0;
        bool truncated = false;
        platform::Status a = full->Next(&want, &want_bytes);
        platform::Status b = (*bounded)->Next(&got, &got_bytes, &truncated);
        ASSERT_EQ(a.ok(), b.ok()) << "line " << i;
        if (!a.ok()) break;
        EXPECT_EQ(got_bytes, want_bytes) << "line " << i;
        // Measured on the decoded line and not taken from lengths, because decoding can change the
        // size: in utf-8 an invalid FF becomes three bytes.
        const size_t text_len = want.size() - reader::StripNewline::TerminatorLength(
                                                  want, LineTerminator::kAutoLineEnding);
        if (text_len <= max_bytes) {
          EXPECT_FALSE(truncated) << "line " << i;
          EXPECT_EQ(got, want) << "line " << i;
        } else {
          EXPECT_TRUE(truncated) << "line " << i;
          // With a bound of 64, a text of 70 bytes keeps all 70 but loses its terminator, and a
          // text of 90 keeps 80. The cut goes by bytes, so it may fall inside a character.
          EXPECT_EQ(got, want.substr(0, std::min(text_len, max_bytes + LineReader::kCutSlack)))
              << "line " << i;
        }
      }
    }
  }
}

TEST(EncodeReaderTest, StampsAndStripsByteOrderMarks) {
  MemoryStream s("\xEF\xBB\xBF\xEF\xBB\xBFhi\xEF\xBB\xBF\n\xEF\xBB\xBF\n");
  EncodeReader r(MakeReader(&s, "utf-8", LineTerminator::kAutoLineEnding));
  reader::Message m;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(r.Next(&m).ok());
  // The mark after "hi" stays because the terminator follows it, so it is not at the end of the
  // content. The count of 12 still includes the two marks removed from the front: 6 + 2 + 3 + 1.
  EXPECT_EQ(m.content, "hi\xEF\xBB\xBF\n");
  EXPECT_EQ(m.bytes, 12);
  EXPECT_GE(m.ts, before);
  ASSERT_TRUE(r.Next(&m).ok());
  EXPECT_EQ(m.content, "\n");
  EXPECT_EQ(m.bytes, 4);
  EXPECT_TRUE(reader::IsEndOfFile(r.Next(&m)));
  // A failed call must not leave the count of the previous line in the message.
  EXPECT_EQ(m.bytes, 0);
}

TEST(NullByteDetectorTest, ReportsRunsOfZerosAndPassesBytes) {
  std::vector<std::string> logged;
  auto log = [&](reader::LogLevel, const std::string& msg) { logged.push_back(msg); };
  // Three full blocks; at 4096 bytes per read the detector scans after every fourth read.
  std::string data(NullByteDetector::kBufferSize * 3, 'a');
  data.replace(5, 4, std::string(4, '\0'));                                      // first block
  data.replace(0 + NullByteDetector::kBufferSize * 2, 4, std::string(4, '\0'));  // at 0: skipped
  MemoryStream s(data, 4096);
  auto stream = AppendReaders(&s, {"detect_null_bytes"}, log);
  std::string seen;
  char buf[4096];
  while (true) {
    size_t n = 0;
    platform::Status st = stream->Read(buf, &n);
    // Appended before the status is checked, so bytes that come with an error would be compared
    // too.
    seen.append(buf, n);
    if (!st.ok()) break;
  }
  EXPECT_EQ(seen, data);
  // One start notice and one finding; the run at the very start of the third block adds none.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Starting debug reader with a buffer size of 16384 and max failures of 100");
  EXPECT_TRUE(logged[1].starts_with("Matching null byte found at offset 5 (position 5 in "))
      << logged[1];

  logged.clear();
  MemoryStream plain(data);
  // This selector matches neither name, so the read below must not even log the start notice.
  auto passthrough = AppendReaders(&plain, {"harvester"}, log);
  size_t n = 0;
  ASSERT_TRUE(passthrough->Read(buf, &n).ok());
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace torva::reader::readfile
