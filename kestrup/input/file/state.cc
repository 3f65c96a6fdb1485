/*
 * Builds states, derives the key that identifies them and merges two that describe the same file.
 * The key is the on-disk identity, prefixed with a hash of the meta when there is any, and the
 * non-const ID() stores it in the state. Later calls return the stored key, so identity and meta
 * must be final before the first one.
 */
#include "kestrup/input/file/state.h"

#include <fmt/format.h>

namespace kestrup::input::file {

uint64_t HashMeta(const MetaMap& meta) {
  // FNV-1a over "key\0value\0" pairs in key order; the map keeps keys sorted, so the order in
  // which entries were inserted cannot change the result.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;  // separator that no text byte sequence can imitate in position
    h *= 1099511628211ull;
  };
  for (const auto& [k, v] : meta) {
    mix(k);
    mix(v);
  }
  return h;
}

std::string State::ID() const {
  if (!id.empty()) return id;
  if (meta.empty()) return file_state_os.String();
  return fmt::format("{:x}-{}", HashMeta(meta), file_state_os.String());
}

std::string State::ID() {
  // The cast selects the const overload, which computes the key; without it this function would
  // call itself forever.
  if (id.empty()) id = static_cast<const State&>(*this).ID();
  return id;
}

bool State::IsEmpty() const {
  return file_state_os.IsZero() && source.empty() && meta.empty() &&
         timestamp == torva::common::Time();
}

const State* StateOf(const std::any& private_value) {
  if (const StateRef* ref = std::any_cast<StateRef>(&private_value)) return ref->get();
  return std::any_cast<State>(&private_value);
}

State NewState(const platform::FileInfo& info, std::string path, std::string type, MetaMap meta) {
  State s;
  s.finished = false;
  s.offset = 0;
  s.ttl = kTTLNever;
  s.fileinfo = std::make_shared<const platform::FileInfo>(info);
  s.source = std::move(path);
  s.file_state_os = GetOSState(info);
  s.timestamp = torva::common::Time::Now();
  s.type = std::move(type);
  s.meta = std::move(meta);
  return s;
}

void MergeStates(State& first, const State& second) {
  first.finished = first.finished || second.finished;
  // Offset and marks move together, because the marks describe bytes before that very offset. On
  // equal offsets the first's marks stay.
  if (second.offset > first.offset) {
    first.offset = second.offset;
    first.content = second.content;
  }
  // Taken before the timestamp is overwritten, since the meta step below still needs the answer.
  bool second_newer = first.timestamp < second.timestamp;
  if (second_newer) {
    first.source = second.source;
    first.timestamp = second.timestamp;
    first.ttl = second.ttl;
    first.file_state_os = second.file_state_os;
  }
  if (!first.meta.empty() && !second.meta.empty()) {
    for (const auto& [k, v] : second.meta) {
      if (second_newer || !first.meta.contains(k)) first.meta[k] = v;
    }
  } else if (second_newer) {
    // Reached when at least one meta is empty: the newer side's meta is taken whole, even if that
    // clears the first's.
    first.meta = second.meta;
  }
}

}  // namespace kestrup::input::file
