/*
 * Turns "-once" into "--once" in place; "-", "-e" and "--x" pass unchanged.
 */
#include "libtorva/cmd/normalize.h"

namespace torva::cmd {

std::vector<std::string> NormalizeArgs(std::vector<std::string> args) {
  for (auto& a : args) {
    if (a.size() > 2 && a[0] == '-' && a[1] != '-') a.insert(a.begin(), '-');
  }
  return args;
}

}  // namespace torva::cmd
