#include "libtorva/cmd/flag_kinds.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "fmt/format.h"

namespace torva::cmd {
namespace {

using platform::Status;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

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
  list_.assign(1, def);
  is_default_ = true;
  if (flag != nullptr) flag->default_text = std::move(def);
}

Status SettingsFlag::Set(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    settings_.push_back(Setting{std::string(Trim(text)), "true", true});
    return Status::OK();
  }
  std::string_view key = Trim(text.substr(0, eq));
  std::string_view value = text.substr(eq + 1);
  if (value.empty()) return Status::OK();
  if (key.empty()) return Status::Invalid(fmt::format("missing setting name in '{}'", text));
  settings_.push_back(Setting{std::string(key), std::string(Trim(value)), true});
  return Status::OK();
}

Status SettingsFlag::SetString(std::string_view key, std::string_view value) {
  settings_.push_back(Setting{std::string(key), std::string(value), false});
  return Status::OK();
}

Status FlagOverwrite::Set(std::string_view text) {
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
