/*
 * Turns command-line text into typed values, one Set per occurrence of a flag. The switch and
 * environment kinds look the text up in fixed tables and keep their previous value when nothing
 * matches. SettingsFlag gathers settings in one configuration tree, and each FlagOverwrite writes
 * through a shared SettingsFlag into that same tree, so path flags and settings end up side by
 * side.
 */
#include "libtorva/cmd/flag_kinds.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "fmt/format.h"

namespace torva::cmd {
namespace {

using platform::Status;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char can
           // hold, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Read in both directions: Set maps a name to its kind, String maps back. "macos_service"
// therefore reads back as "macOS_service". An enumerator without a row here would print as
// "<invalid>".
constexpr std::array<std::pair<Environment, std::string_view>, 5> kEnvironmentNames{{
    {Environment::kDefault, "default"},
    {Environment::kSystemd, "systemd"},
    {Environment::kContainer, "container"},
    {Environment::kMacOSService, "macOS_service"},
    {Environment::kWindowsService, "windows_service"},
}};

}  // namespace

Status BoolValue::Set(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    value_ = true;
  } else if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    value_ = false;
  } else {
    return Status::Invalid(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  return Status::OK();
}

Status StringValue::Set(std::string_view text) {
  value_ = std::string(text);
  return Status::OK();
}

StringsFlag::StringsFlag(std::string def) {
  if (!def.empty()) list_.push_back(std::move(def));
}

Status StringsFlag::Set(std::string_view text) {
  if (is_default_) {
    list_.assign(1, std::string(text));
  } else if (std::find(list_.begin(), list_.end(), text) == list_.end()) {
    list_.emplace_back(text);
  }
  // Cleared even if the text equals the default: default "k.yml", then "k.yml" and "a.yml", gives
  // both.
  is_default_ = false;
  return Status::OK();
}

std::string StringsFlag::String() const {
  std::string out;
  for (const auto& s : list_) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

void StringsFlag::SetDefault(std::string def, Flag* flag) {
  // Copies `def`, because the last line moves it into the flag.
  list_.assign(1, def);
  is_default_ = true;
  if (flag != nullptr) flag->default_text = std::move(def);
}

SettingsFlag::SettingsFlag() : collector_(cfg::NewFlagKeyValue(cfg::Config::New(), true)) {}

Status SettingsFlag::Set(std::string_view text) { return collector_.Set(text); }

Status SettingsFlag::SetString(std::string_view key, std::string_view value) {
  cfg::Config tree = collector_.config();  // a handle on the same tree
  return tree.SetString(key, -1, std::string(value),
                        {cfg::MetaData(std::string(cfg::kCommandLineSource))});
}

Status FlagOverwrite::Set(std::string_view text) {
  // The tree is written first, so a failed write leaves the shown value unchanged.
  SKARVEL_RETURN_IF_ERROR(target_->SetString(path_, text));
  value_ = std::string(text);
  return Status::OK();
}

Status EnvironmentFlag::Set(std::string_view text) {
  for (const auto& [env, name] : kEnvironmentNames) {
    if (EqualFold(text, name)) {
      value_ = env;
      return Status::OK();
    }
  }
  return Status::Invalid(fmt::format("'{}' is not supported", text));
}

std::string EnvironmentFlag::String() const {
  for (const auto& [env, name] : kEnvironmentNames) {
    if (env == value_) return std::string(name);
  }
  return "<invalid>";
}

}  // namespace torva::cmd
