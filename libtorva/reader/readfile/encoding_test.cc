/*
 * Checks how encoding names are resolved, how a byte order mark selects the decoder, and which
 * names and numbers the line terminators have. The encoding tests get a factory from FindEncoding,
 * open it on an in-memory stream, and then decode either directly or through a LineReader. Each
 * opened encoding gets its own use, since decoding keeps state. In the loops over cases an ASSERT
 * ends the whole test at the first bad row, while an EXPECT lets the remaining rows run.
 */
#include "libtorva/reader/readfile/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/reader/line_terminator.h"
#include "libtorva/reader/readfile/line_reader.h"
#include "libtorva/reader/readfile/test_stream.h"

namespace torva::reader::readfile {
namespace {

using testing::MemoryStream;

TEST(EncodingTest, EveryConfiguredNameOpensAndRoundTripsAscii) {
  // Written out here and not read from the look-up table, so a name removed from the table makes
  // this test fail.
  const std::vector<std::string> names = {
      "nop",
      "plain",
      "utf-8",
      "utf8",
      "unicode-1-1-utf-8",
      "gbk",
      "iso8859-1",
      "iso8859-2",
      "iso8859-3",
      "iso8859-4",
      "iso8859-5",
      "iso8859-6",
      "iso8859-7",
      "iso8859-8",
      "iso8859-9",
      "iso8859-10",
      "iso8859-13",
      "iso8859-14",
      "iso8859-15",
      "iso8859-16",
      "iso8859-6e",
      "iso8859-6i",
      "iso8859-8e",
      "iso8859-8i",
      "cp437",
      "cp850",
      "cp852",
      "cp855",
      "cp858",
      "cp860",
      "cp862",
      "cp863",
      "cp865",
      "cp866",
      "ebcdic-037",
      "ebcdic-1047",
      "ebcdic-1040",
      "koi8r",
      "koi8u",
      "macintosh",
      "macintosh-cyrillic",
      "windows1250",
      "windows1251",
      "windows1252",
      "windows1253",
      "windows1254",
      "windows1255",
      "windows1256",
      "windows1257",
      "windows1258",
      "windows874",
      "utf-16-bom",
      "utf-16be-bom",
      "utf-16le-bom",
  };
  // Guards this list against losing an entry. A name added only to the table is not noticed here.
  ASSERT_EQ(names.size(), 54u);
  for (const auto& name : names) {
    auto f = FindEncoding(name);
    ASSERT_TRUE(f.has_value()) << name;
    // A little-endian mark, because "utf-16-bom" does not open without one. The stream is new for
    // each name, since opening may move its position.
    MemoryStream file(std::string("\xFF\xFE", 2));
    auto enc = (*f)(file);
    ASSERT_TRUE(enc.ok()) << name << ": " << enc.status().message();
    auto raw = (*enc)->Encode("Log line 42\n");
    ASSERT_TRUE(raw.ok()) << name;
    // Decode appends, so the string has to start empty for each name.
    std::string back;
    size_t consumed = 0;
    ASSERT_TRUE((*enc)->Decode(*raw, &back, &consumed).ok()) << name;
    EXPECT_EQ(back, "Log line 42\n") << name;
    // Compared with the encoded size, not the text's: the 12 characters take 24 bytes in UTF-16.
    EXPECT_EQ(consumed, raw->size()) << name;
  }
}

TEST(EncodingTest, LookUp) {
  struct Case {
    std::string name;
    bool found;
  };
  // "iso8859-11x" extends the known label "iso8859-11", which shows that the whole name has to
  // match. "replacement" is a WHATWG label that the table leaves out on purpose.
  const std::vector<Case> cases = {
      {"", true},
      {"UTF-8", true},
      {"  Latin1 ", true},
      {"Shift_JIS", true},
      {"euc-kr", true},
      {"big5", true},
      {"x-user-defined", true},
      {"utf-7", false},
      {"replacement", false},
      {"klingon", false},
      {"iso8859-11x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FindEncoding(c.name).has_value(), c.found) << c.name;
}

TEST(EncodingTest, OwnNamesWinOverLabels) {
  // "iso8859-1" is ISO 8859-1 itself, where the WHATWG label means windows-1252.
  MemoryStream none("");
  auto own = std::move((*FindEncoding("iso8859-1"))(none)).value();
  auto label = std::move((*FindEncoding("iso-8859-1"))(none)).value();
  std::string a, b;
  size_t n;
  ASSERT_TRUE(own->Decode("\x80", &a, &n).ok());
  ASSERT_TRUE(label->Decode("\x80", &b, &n).ok());
  // Byte 0x80 is the control character U+0080 in ISO 8859-1, which takes two bytes in UTF-8.
  EXPECT_EQ(a, "\xC2\x80");
  // In windows-1252 the same byte is the euro sign, U+20AC.
  EXPECT_EQ(b, "\xE2\x82\xAC");
}

TEST(EncodingTest, ByteOrderMarkEncodings) {
  struct Case {
    std::string name;
    std::string data;
    int64_t start;      // position before opening
    std::string error;  // expected failure, empty for success
    int64_t position;   // position after opening
    std::string first;  // first decoded line
  };
  // The explicit lengths are needed because the texts contain zero bytes, at which a plain C
  // string would end. Here 8 is the mark's 2 bytes plus three 2-byte units.
  const std::string le_bom("\xFF\xFEh\0i\0\n\0", 8);
  const std::string be_bom("\xFE\xFF\0h\0i\0\n", 8);
  const std::string be_plain("\0h\0i\0\n", 6);
  const std::string le_plain("h\0i\0\n\0", 6);
  const std::vector<Case> cases = {
      {"utf-16-bom", le_bom, 0, "", 2, "hi\n"},
      {"utf-16-bom", be_bom, 0, "", 2, "hi\n"},
      {"utf-16-bom", le_plain, 0, "encoding: missing byte order mark", 0, ""},
      {"utf-16be-bom", be_plain, 0, "", 0, "hi\n"},
      {"utf-16be-bom", le_bom, 0, "", 2, "hi\n"},
      {"utf-16le-bom", le_plain, 0, "", 0, "hi\n"},
      {"utf-16le-bom", be_bom, 0, "", 2, "hi\n"},
      // A resumed file keeps its position; the mark still chooses the byte order.
      {"utf-16-bom", le_bom + std::string("j\0\n\0", 4), 8, "", 8, "j\n"},
      {"utf-16-bom", std::string("\xFF", 1), 0, "transform: short source buffer", 0, ""},
  };
  for (const auto& c : cases) {
    MemoryStream file(c.data);
    // Stands for a file resumed at a saved offset, set before the factory looks at the mark.
    ASSERT_TRUE(file.Seek(c.start, reader::Whence::kStart).ok());
    auto enc = (*FindEncoding(c.name))(file);
    if (!c.error.empty()) {
      ASSERT_FALSE(enc.ok()) << c.name;
      EXPECT_EQ(enc.status().message(), c.error);
      // A failed opening has to leave the stream where it was.
      EXPECT_EQ(static_cast<int64_t>(file.position()), c.start) << c.name;
      continue;
    }
    ASSERT_TRUE(enc.ok()) << c.name << ": " << enc.status().message();
    EXPECT_EQ(static_cast<int64_t>(file.position()), c.position) << c.name;
    // The reader keeps only a pointer to the stream, so the file has to outlive it. It starts at
    // the current position, which is why a skipped mark does not show up in the line.
    auto lines =
        LineReader::New(&file, std::move(enc).value(), 16, reader::LineTerminator::kLineFeed);
    ASSERT_TRUE(lines.ok());
    std::string line;
    int64_t bytes = 0;
    ASSERT_TRUE((*lines)->Next(&line, &bytes).ok()) << c.name;
    EXPECT_EQ(line, c.first) << c.name;
    // Counts raw bytes: "hi\n" is 3 bytes decoded and 6 in the file. Doubling works because the
    // text is ASCII.
    EXPECT_EQ(bytes, static_cast<int64_t>(c.first.size() * 2)) << c.name;
  }
  // An empty file is an error even for an encoding that can do without a mark. The temporary
  // stream lives until the end of the full expression, so it covers the call.
  EXPECT_TRUE(
      IsShortSource((*FindEncoding("utf-16le-bom"))(*std::make_unique<MemoryStream>("")).status()));
  // The data starts with a valid mark, so the refusal comes from the kind of stream and not from
  // its content.
  testing::PipeStream pipe(le_bom);
  auto enc = (*FindEncoding("utf-16le-bom"))(pipe);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.status().message(), "source type not support by BOM based encoding");
}

TEST(LineTerminatorTest, NamesAndValues) {
  const std::vector<std::pair<std::string, int>> names = {
      {"auto", 1},
      {"line_feed", 2},
      {"vertical_tab", 3},
      {"form_feed", 4},
      {"carriage_return", 5},
      {"carriage_return_line_feed", 6},
      {"next_line", 7},
      {"line_separator", 8},
      {"paragraph_separator", 9},
      {"null_terminator", 10},
  };
  for (const auto& [name, value] : names) {
    auto t = reader::ParseLineTerminator(name);
    ASSERT_TRUE(t.ok()) << name;
    // Pins the numbers as well as the names, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(*t), value);
    EXPECT_EQ(reader::LineTerminatorName(*t), name);
  }
  // Terminator names are case-sensitive, unlike encoding names, and the message repeats the name
  // as given.
  auto bad = reader::ParseLineTerminator("Auto");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "invalid line terminator: Auto");
}

}  // namespace
}  // namespace torva::reader::readfile
