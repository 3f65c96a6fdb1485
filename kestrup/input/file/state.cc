#include "kestrup/input/file/state.h"

#include <fmt/format.h>

namespace kestrup::file {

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
  if (!Id.empty()) return Id;
  if (Meta.empty()) return FileStateOS.String();
  return fmt::format("{:x}-{}", HashMeta(Meta), FileStateOS.String());
}

std::string State::ID() {
  if (Id.empty()) Id = static_cast<const State&>(*this).ID();
  return Id;
}

bool State::IsEmpty() const {
  return FileStateOS.IsZero() && Source.empty() && Meta.empty() &&
         Timestamp == torva::common::Time();
}

const State* StateOf(const std::any& private_value) {
  if (const StateRef* ref = std::any_cast<StateRef>(&private_value)) return ref->get();
  return std::any_cast<State>(&private_value);
}

State NewState(const platform::FileInfo& info, std::string path, std::string type, MetaMap meta) {
  State s;
  s.Finished = false;
  s.Offset = 0;
  s.TTL = kTTLNever;
  s.Fileinfo = info;
  s.Source = std::move(path);
  s.FileStateOS = GetOSState(info);
  s.Timestamp = torva::common::Time::Now();
  s.Type = std::move(type);
  s.Meta = std::move(meta);
  return s;
}

void MergeStates(State& first, const State& second) {
  first.Finished = first.Finished || second.Finished;
  if (second.Offset > first.Offset) first.Offset = second.Offset;
  bool second_newer = first.Timestamp < second.Timestamp;
  if (second_newer) {
    first.Source = second.Source;
    first.Timestamp = second.Timestamp;
    first.TTL = second.TTL;
    first.FileStateOS = second.FileStateOS;
  }
  if (!first.Meta.empty() && !second.Meta.empty()) {
    for (const auto& [k, v] : second.Meta) {
      if (second_newer || !first.Meta.contains(k)) first.Meta[k] = v;
    }
  } else if (second_newer) {
    first.Meta = second.Meta;
  }
}

}  // namespace kestrup::file
