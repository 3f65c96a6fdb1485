/*
 * Applies command-line settings of the form key=value to a configuration. Each Set call parses one
 * argument, builds a small separate tree from it and merges that tree into config_, so later
 * arguments override earlier scalars. Bad syntax is returned at once, while a merge failure is
 * kept in error_ and turns later calls into no-ops.
 */
#include "libtorva/cfg/config.h"
#include "libtorva/cfg/node.h"

namespace torva::cfg {

FlagValue::FlagValue(Config config, bool auto_bool, std::vector<Option> opts)
    : config_(config.IsNil() ? Config::New() : std::move(config)),
      auto_bool_(auto_bool),
      opts_(std::move(opts)) {}

platform::Status FlagValue::Set(std::string_view arg) {
  if (!error_.ok()) return platform::Status::OK();  // merging stopped at the first failure
  size_t eq = arg.find('=');
  std::string_view key = arg.substr(0, eq);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front())))
    key.remove_prefix(1);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  Value value;
  if (eq == std::string_view::npos) {
    if (!auto_bool_) {
      return platform::Status::Invalid("missing value for setting '" + std::string(arg) + "'");
    }
    value = Value(true);
  } else {
    std::string_view text = arg.substr(eq + 1);
    // An empty value, as in "a=", leaves the configuration unchanged. The key is checked later, so
    // a bare "=" is accepted too.
    if (text.empty()) return platform::Status::OK();
    SKARVEL_ASSIGN_OR_RETURN(value, ParseValue(text, ParseMode::All()));
  }
  if (key.empty())
    return platform::Status::Invalid("missing key in setting '" + std::string(arg) + "'");

  std::vector<Option> opts = opts_;
  // Appended last so that this source replaces one set by opts_ or the process-wide options.
  opts.push_back(MetaData(std::string(kCommandLineSource)));
  Options o = CurrentOptions(opts);
  platform::Result<detail::NodePtr> leaf = detail::FromValue(value, o);
  if (!leaf.ok()) return leaf.status();
  // With "." as separator, a.b=3 becomes {a: {b: 3}} in this fresh dictionary, so a failure while
  // building it leaves config_ untouched.
  detail::NodePtr tree = detail::NewNode(detail::Kind::kDict, o.source);
  SKARVEL_RETURN_IF_ERROR(detail::InsertPath(tree, detail::SplitPath(key, o), *leaf, true, o));
  platform::Status merged = detail::MergeNodes(config_.node(), *tree, o);
  if (!merged.ok()) error_ = merged;
  return platform::Status::OK();
}

FlagValue NewFlagKeyValue(Config config, bool auto_bool, std::vector<Option> opts) {
  return FlagValue(std::move(config), auto_bool, std::move(opts));
}

}  // namespace torva::cfg
