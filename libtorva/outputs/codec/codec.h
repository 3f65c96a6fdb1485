// Event codecs: what turns one event into the bytes of one output record (a line of the console
// or file output, a value of a later network output).
//
// Codecs are known by name in a registry that the program fills once at start-up through
// RegisterBuiltinCodecs, before any configuration is read. An output selects its codec with a
// `codec` setting: a namespace with one key naming the codec, whose value is that codec's
// settings (`codec.format.string: "%{[message]}"`); without one the output uses "json".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "libtorva/cfg/config.h"
#include "libtorva/torva/event.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace torva::outputs::codec {

inline constexpr std::string_view kDefaultCodec = "json";

// Encodes events one at a time. An instance keeps scratch state and is used by one task at a
// time; a component that shares one among tasks guards it with a mutex.
class Codec {
 public:
  virtual ~Codec() = default;
  // Appends the record for `event` to `out`. `index` is the destination name, which some codecs
  // write into the record (json: "@metadata.torva"). On failure `out` is left as it was, so a
  // caller can encode many events into one buffer and skip those that fail.
  virtual platform::Status Encode(std::string_view index, const torva::Event& event,
                                  std::string* out) = 0;
};

// Builds a codec from its settings section (nil when the codec was named without settings).
using Factory = std::function<platform::Result<std::unique_ptr<Codec>>(const cfg::Config& section,
                                                                       const torva::Info& info)>;

class Registry {
 public:
  // "output codec '<name>' already registered " (with the trailing blank) when the name is taken.
  platform::Status Register(std::string name, Factory factory);
  // Null when unknown.
  const Factory* Find(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Factory, std::less<>> factories_;
};

// The process-wide registry.
Registry& GlobalRegistry();

// Registers "json" and "format". Call once at start-up; a second call fails (names taken).
platform::Status RegisterBuiltinCodecs(Registry& registry = GlobalRegistry());

// The codec an output's `codec` setting selects: "json" with its defaults when the namespace is
// unset; "'<name>' output codec is not available" for a name nobody registered; otherwise the
// factory's result.
platform::Result<std::unique_ptr<Codec>> CreateEncoder(const torva::Info& info,
                                                       const cfg::ConfigNamespace& selection,
                                                       const Registry& registry = GlobalRegistry());

}  // namespace torva::outputs::codec
