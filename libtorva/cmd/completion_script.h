// Shell completion scripts generated from a command tree: command words at each level of the tree
// and the flags each command accepts (its own and the inherited ones). Hidden commands are left
// out.
#pragma once

#include <string>

#include "libtorva/cmd/command.h"

namespace torva::cmd {

// A bash script that registers completion for the root's name (`complete -F`).
std::string GenBashCompletion(Command& root);

// A zsh script (`#compdef <name>`) that works autoloaded from fpath or sourced.
std::string GenZshCompletion(Command& root);

}  // namespace torva::cmd
