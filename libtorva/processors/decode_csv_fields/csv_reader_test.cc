#include "libtorva/processors/decode_csv_fields/csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torva::processors::decode_csv_fields {
namespace {

using Record = std::vector<std::string>;

TEST(CsvReaderTest, ReadsTheFirstRecordWithLaxQuotes) {
  struct Case {
    std::string text;
    Record want;
    std::string separator = ",";
    bool trim = false;
  };
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"a, b", {"a", " b"}},
      {"a, b", {"a", "b"}, ",", true},
      {"a,\t \"b,c\"", {"a", "b,c"}, ",", true},
      {"a,  \"b,c\"", {"a", "  \"b", "c\""}},
      {"a,b\nc,d", {"a", "b"}},
      {"\n\r\n\na,b\n", {"a", "b"}},
      {"a,b\r\nc", {"a", "b"}},
      {"a,\"b\"\r\nc", {"a", "b"}},
      {"a,b\r", {"a", "b"}},
      {"a,,b,", {"a", "", "b", ""}},
      {",", {"", ""}},
      {"\"\"", {""}},
      // Quotes: doubled inside quotes, bare inside an unquoted field, lone inside a quoted one.
      {"\"a\"\"b\",c", {"a\"b", "c"}},
      {"a\"b,c\"", {"a\"b", "c\""}},
      {"\"a\"b\",c", {"a\"b", "c"}},
      {"\"ab\"cd,e", {"ab\"cd,e"}},
      // A quoted field runs over line ends, and to the end of the text when it is not closed.
      {"\"multi\nline\",x\ny", {"multi\nline", "x"}},
      {"\"multi\r\nline\"", {"multi\nline"}},
      {"\"open", {"open"}},
      {"\"open\nmore", {"open\nmore"}},
      {"\"ab\"\nxyz", {"ab"}},
      // Other separators: any single character but a quote or a line end.
      {"a,b;c", {"a,b", "c"}, ";"},
      {"a\tb", {"a", "b"}, "\t"},
      {"1\xc3\xa4\"2\xc3\xa4\"\xc3\xa4"
       "3",
       {"1", "2\xc3\xa4", "3"},
       "\xc3\xa4"},
      {"x\xe3\x80\x80y,z", {"x", "y,z"}, "\xe3\x80\x80"},
      // Unicode white space is trimmed too.
      {"a,\xc2\xa0\xe2\x80\x83"
       "b",
       {"a", "b"},
       ",",
       true},
  };
  for (const Case& c : cases) {
    auto got = ReadFirstRecord(c.text, c.separator, c.trim);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CsvReaderTest, Errors) {
  for (const char* text : {"", "\n", "\r\n\n", "\r"}) {
    EXPECT_EQ(ReadFirstRecord(text, ",", false).status().message(), "no record in text") << text;
  }
  for (const char* sep : {"", "\"", "\n", "\r", "\xff", ";;"}) {
    EXPECT_EQ(ReadFirstRecord("a,b", sep, false).status().message(), "invalid field delimiter")
        << sep;
  }
}

TEST(CsvReaderTest, CountsCharacters) {
  EXPECT_EQ(CharacterCount(""), 0u);
  EXPECT_EQ(CharacterCount(";"), 1u);
  EXPECT_EQ(CharacterCount("\xc3\xa4"), 1u);
  EXPECT_EQ(CharacterCount("ab"), 2u);
  EXPECT_EQ(CharacterCount("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace torva::processors::decode_csv_fields
