// Questions and secret input on the terminal for the keystore commands.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "libtorva/keystore/secure_string.h"
#include "platform/status.h"

namespace torva::cmd::instance {

// Where the questions go and the answers come from.
struct Console {
  std::istream& in;
  std::ostream& out;
  // Turn echo off on the terminal behind `in` while a secret is typed (file descriptor, -1: none).
  int echo_fd = -1;
};

// Writes "<question> [y/N]:" and reads one answer: y or yes means yes, n or no means no, an empty
// answer or the end of input means `def`; anything else asks again.
bool PromptYesNo(Console& c, std::string_view question, bool def);

// Reads one line without its line end, with echo off when c.echo_fd is a terminal.
platform::Result<keystore::SecureString> ReadSecretLine(Console& c);

// Reads the whole of `in`, nothing trimmed.
platform::Result<keystore::SecureString> ReadAll(std::istream& in);

}  // namespace torva::cmd::instance
