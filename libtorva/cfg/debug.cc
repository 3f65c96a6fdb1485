/*
 * Renders a configuration as JSON text and hands it to installed log hooks, masking private
 * settings unless the selector for full output is on. PrintDebug copies the hooks, picks a
 * selector and calls DebugString, which converts the tree and runs Mask over the result. The hooks
 * are one process-wide record guarded by HooksMutex.
 */
#include <mutex>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/node.h"

namespace torva::cfg {
namespace {

constexpr std::string_view kSelectorWithPasswords = "config-with-passwords";
constexpr std::string_view kSelector = "config";
constexpr std::string_view kMask = "xxxxx";

std::mutex& HooksMutex() {
  static std::mutex mu;
  return mu;
}

DebugHooks& Hooks() {
  static DebugHooks hooks;
  return hooks;
}

bool IsPrivateKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"password", "passphrase", "key_passphrase",
                                               "pass",     "proxy_url",  "url",
                                               "urls",     "host",       "hosts"};
  for (std::string_view k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// Rewrites the value in place, recursing through lists and through maps under ordinary keys. Under
// a private key a list keeps its length, so hosts [a, b] shows two masks, while a map, null or
// scalar becomes one mask string.
void Mask(Value* v) {
  if (v->is_list()) {
    for (Value& item : v->as_list()) Mask(&item);
    return;
  }
  if (!v->is_map()) return;
  for (auto& [key, item] : v->as_map()) {
    if (!IsPrivateKey(key)) {
      Mask(&item);
    } else if (item.is_list()) {
      for (Value& e : item.as_list()) e = Value(std::string(kMask));
    } else {
      item = Value(std::string(kMask));
    }
  }
}

}  // namespace

void SetDebugHooks(DebugHooks hooks) {
  std::lock_guard lock(HooksMutex());
  Hooks() = std::move(hooks);
}

std::string DebugString(const Config& config, bool filter_private) {
  platform::Result<Value> v = config.ToValue();
  if (!v.ok()) return "<config error> " + v.status().message();
  if (filter_private) Mask(&*v);
  return v->ToJSON(2);
}

void Config::PrintDebug(std::string_view message) const {
  DebugHooks hooks;
  {
    // Copying under the lock lets the hooks run after it is released, so a hook that calls
    // SetDebugHooks does not deadlock.
    std::lock_guard lock(HooksMutex());
    hooks = Hooks();
  }
  if (!hooks.enabled || !hooks.log) return;
  std::string_view selector;
  bool filter = false;
  // Tested first, so with both selectors enabled the text is logged once, unmasked.
  if (hooks.enabled(kSelectorWithPasswords)) {
    selector = kSelectorWithPasswords;
  } else if (hooks.enabled(kSelector)) {
    selector = kSelector;
    filter = true;
  } else {
    return;
  }
  std::string text(message);
  text += '\n';
  text += DebugString(*this, filter);
  hooks.log(selector, text);
}

}  // namespace torva::cfg
