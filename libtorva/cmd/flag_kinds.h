// The kinds of flag values the agent's command line uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/cmd/flag.h"

namespace torva::cmd {

// A switch. Accepts 1, t, T, true, TRUE, True, 0, f, F, false, FALSE, False.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool value = false) : value_(value) {}
  platform::Status Set(std::string_view text) override;
  std::string String() const override { return value_ ? "true" : "false"; }
  std::string Type() const override { return ""; }
  bool IsBoolFlag() const override { return true; }
  bool value() const { return value_; }

 private:
  bool value_;
};

// Plain text; the last occurrence wins.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string value = "") : value_(std::move(value)) {}
  platform::Status Set(std::string_view text) override;
  std::string String() const override { return value_; }
  std::string Type() const override { return "string"; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// An ordered list of texts that starts out as its default. The first occurrence on a command line
// replaces the default; later ones append, skipping texts already in the list.
class StringsFlag : public FlagValue {
 public:
  // An empty default gives an empty list.
  explicit StringsFlag(std::string def = "");
  platform::Status Set(std::string_view text) override;
  // The list joined with ", ".
  std::string String() const override;
  std::string Type() const override { return "string"; }

  // Replaces the list with `def`, marks it as the default again and updates the default `flag`
  // shows in help (`flag` may be null).
  void SetDefault(std::string def, Flag* flag);
  const std::vector<std::string>& List() const { return list_; }
  bool IsDefault() const { return is_default_; }

 private:
  std::vector<std::string> list_;
  bool is_default_ = true;
};

// Collects "key=value" settings (-E, -M) into a configuration tree whose values carry the source
// "command line flag"; a later setting of a key overrides an earlier one. "key" alone means
// key=true, "key=" is ignored, and the value text is read by the setting grammar (numbers,
// booleans, lists, dictionaries). A setting that does not parse fails that occurrence; a failed
// merge is kept as MergeError() and later settings are then ignored.
class SettingsFlag : public FlagValue {
 public:
  SettingsFlag();
  platform::Status Set(std::string_view text) override;
  std::string String() const override { return ""; }
  std::string Type() const override { return "setting=value"; }

  // Writes `value` as a plain string at the dotted path `key` (used by the path flags).
  platform::Status SetString(std::string_view key, std::string_view value);
  // The collected settings.
  const cfg::Config& Config() const { return collector_.config(); }
  const platform::Status& MergeError() const { return collector_.error(); }

 private:
  cfg::FlagValue collector_;
};

// Writes its value as a string at a fixed dotted path of a settings tree, so that
// `--path.data X` is the same as `-E path.data=X`.
class FlagOverwrite : public FlagValue {
 public:
  FlagOverwrite(std::shared_ptr<SettingsFlag> target, std::string path)
      : target_(std::move(target)), path_(std::move(path)) {}
  platform::Status Set(std::string_view text) override;
  std::string String() const override { return value_; }
  std::string Type() const override { return "string"; }

 private:
  std::shared_ptr<SettingsFlag> target_;
  std::string path_;
  std::string value_;
};

// The kind of environment the agent runs in.
enum class Environment { kDefault, kSystemd, kContainer, kMacOSService, kWindowsService };

// Accepts the environment names without regard to case; anything else fails with
// "'<text>' is not supported".
class EnvironmentFlag : public FlagValue {
 public:
  platform::Status Set(std::string_view text) override;
  // The canonical name, or "<invalid>" for a value outside the known range.
  std::string String() const override;
  std::string Type() const override { return "string"; }
  Environment value() const { return value_; }
  void set_value(Environment e) { value_ = e; }

 private:
  Environment value_ = Environment::kDefault;
};

}  // namespace torva::cmd
