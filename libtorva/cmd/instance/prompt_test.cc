/*
 * Runs the prompt functions on string streams. Console keeps its default echo_fd of -1, so EchoOff
 * does nothing and no terminal is needed.
 */
#include "libtorva/cmd/instance/prompt.h"

#include <gtest/gtest.h>

#include <sstream>

namespace torva::cmd::instance {
namespace {

TEST(PromptYesNoTest, AnswersAndDefault) {
  struct Case {
    std::string input;
    bool want;
    int questions;
  };
  // The last field is how often the question must appear: "maybe" is neither yes nor no, so it is
  // asked twice. The empty line and the empty input expect false because that is the default
  // passed below.
  const Case cases[] = {
      {"y\n", true, 1}, {"YES\n", true, 1}, {" n \n", false, 1},
      {"\n", false, 1}, {"", false, 1},     {"maybe\ny\n", true, 2},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    Console console{in, out};
    EXPECT_EQ(PromptYesNo(console, "Overwrite?", false), c.want) << c.input;
    size_t n = 0;
    for (size_t pos = 0; (pos = out.str().find("Overwrite? [y/N]:", pos)) != std::string::npos;
         ++pos) {
      ++n;
    }
    EXPECT_EQ(n, static_cast<size_t>(c.questions)) << c.input;
  }
}

TEST(SecretInputTest, LineAndWholeInput) {
  {
    std::istringstream in("s3cret\r\nnext\n");
    std::ostringstream out;
    Console console{in, out};
    auto line = ReadSecretLine(console);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line->Reveal(), "s3cret");
    EXPECT_EQ(out.str(), "") << "a secret is never echoed";
    // Getting "next" rather than an empty secret shows that the first read consumed its whole line
    // end.
    auto second = ReadSecretLine(console);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->Reveal(), "next");
    EXPECT_FALSE(ReadSecretLine(console).ok()) << "end of input";
  }
  std::istringstream in("multi\nline\n");
  auto all = ReadAll(in);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Reveal(), "multi\nline\n");
}

}  // namespace
}  // namespace torva::cmd::instance
