// Argument normalisation done once, before anything parses the command line.
#pragma once

#include <string>
#include <vector>

namespace torva::cmd {

// Gives every word that starts with a single "-" and is longer than two characters a second "-",
// so that single-dash long options work (-once -> --once, -path.home -> --path.home) while -e,
// -c and -E stay. Every word is looked at, values included. `args` excludes the program path.
std::vector<std::string> NormalizeArgs(std::vector<std::string> args);

}  // namespace torva::cmd
