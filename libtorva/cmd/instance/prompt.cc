/*
 * Asks yes/no questions and reads secrets over a Console's streams. PromptYesNo loops until an
 * answer is understood or input ends, while ReadSecretLine takes one line with echo held off by
 * EchoOff, and ReadAll drains the stream. Both readers append straight into SecureBytes and move
 * it into the SecureString, so no plain std::string holds the secret here.
 */
#include "libtorva/cmd/instance/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace torva::cmd::instance {
namespace {

// Lets "  Yes\r" match "yes". The lambdas take unsigned char because isspace and tolower are
// undefined for negative char values.
std::string Normalize(std::string s) {
  auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// Echo off for the lifetime of the object when `fd` is a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // On these early returns active_ stays false, so the destructor leaves the descriptor alone.
    if (fd_ < 0 || !isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

bool PromptYesNo(Console& c, std::string_view question, bool def) {
  for (;;) {
    c.out << question << (def ? " [Y/n]:" : " [y/N]:");
    c.out.flush();
    std::string line;
    if (!std::getline(c.in, line)) {
      c.out << "\n";
      return def;
    }
    std::string a = Normalize(line);
    if (a.empty()) return def;
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
  }
}

platform::Result<keystore::SecureString> ReadSecretLine(Console& c) {
  keystore::SecureBytes bytes;
  {
    // The inner block restores echo before the result is built, also on the EOF return.
    EchoOff guard(c.echo_fd);
    std::istreambuf_iterator<char> it(c.in), end;
    bool got_any = false;
    for (; it != end; ++it) {
      got_any = true;
      if (*it == '\n') {
        // Dereferencing does not consume the newline; without this step the next read would start
        // with it and return an empty line.
        ++it;
        break;
      }
      bytes.push_back(*it);
    }
    if (!got_any) return platform::Status::Error("EOF");
  }
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  return keystore::SecureString(std::move(bytes));
}

platform::Result<keystore::SecureString> ReadAll(std::istream& in) {
  keystore::SecureBytes bytes;
  std::istreambuf_iterator<char> it(in), end;
  for (; it != end; ++it) bytes.push_back(*it);
  if (in.bad()) return platform::Status::Error("could not read input from stdin");
  return keystore::SecureString(std::move(bytes));
}

}  // namespace torva::cmd::instance
