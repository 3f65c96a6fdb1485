/*
 * Computes a 64-bit hash of a configuration tree by feeding it, depth first, to one streaming XXH3
 * state. Each value goes in as a type tag followed by its content, with counts before lists, maps
 * and text, so that different structures do not produce the same byte stream. HashConfig first
 * turns a config into such a tree and passes on the error if that fails.
 */
#include "libtorva/cfgfile/reload_hash.h"

#include <xxhash.h>

#include <memory>

namespace torva::cfgfile {
namespace {

struct StateDeleter {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

class Hasher {
 public:
  Hasher() : state_(XXH3_createState()) { XXH3_64bits_reset(state_.get()); }
  uint64_t Digest() const { return XXH3_64bits_digest(state_.get()); }

  // Counts mark where nested values end: without them `[[1], 2]` and `[[1, 2]]` would both feed
  // list, list, 1, 2.
  void Add(const cfg::Value& v) {
    using T = cfg::Value::Type;
    switch (v.type()) {
      case T::kNull:
        Tag(T::kNull);
        break;
      case T::kBool:
        Tag(T::kBool);
        Bytes(static_cast<uint8_t>(v.as_bool()));
        break;
      case T::kInt:
        if (v.as_int() >= 0) {
          // A signed 5 takes the same path as an unsigned 5. Negative numbers keep their own tag,
          // so -1 stays apart from the unsigned number with the same bits.
          Unsigned(static_cast<uint64_t>(v.as_int()));
        } else {
          Tag(T::kInt);
          Bytes(v.as_int());
        }
        break;
      case T::kUint:
        Unsigned(v.as_uint());
        break;
      case T::kFloat:
        Tag(T::kFloat);
        Bytes(v.as_float());
        break;
      case T::kString:
        Tag(T::kString);
        Text(v.as_string());
        break;
      case T::kList:
        Tag(T::kList);
        Bytes(static_cast<uint64_t>(v.as_list().size()));
        for (const auto& e : v.as_list()) Add(e);
        break;
      case T::kMap:  // the map is ordered by key, so the written order does not matter
        Tag(T::kMap);
        Bytes(static_cast<uint64_t>(v.as_map().size()));
        for (const auto& [k, e] : v.as_map()) {
          // Keys need no tag because they are always text.
          Text(k);
          Add(e);
        }
        break;
    }
  }

 private:
  void Tag(cfg::Value::Type t) { Bytes(static_cast<uint8_t>(t)); }
  void Unsigned(uint64_t u) {
    Tag(cfg::Value::Type::kUint);
    Bytes(u);
  }
  void Text(const std::string& s) {
    Bytes(static_cast<uint64_t>(s.size()));  // the length keeps "ab","c" apart from "a","bc"
    XXH3_64bits_update(state_.get(), s.data(), s.size());
  }
  template <typename V>
  void Bytes(V v) {
    // Feeds the value's bytes as they lie in memory, so V must have no padding, and the hash
    // depends on the machine's byte order.
    XXH3_64bits_update(state_.get(), &v, sizeof v);
  }

  std::unique_ptr<XXH3_state_t, StateDeleter> state_;
};

}  // namespace

uint64_t HashValue(const cfg::Value& value) {
  Hasher h;
  h.Add(value);
  return h.Digest();
}

platform::Result<uint64_t> HashConfig(const cfg::Config& config) {
  if (config.IsNil()) return HashValue(cfg::Value(cfg::Value::Map{}));
  SKARVEL_ASSIGN_OR_RETURN(cfg::Value tree, config.ToValue());
  return HashValue(tree);
}

}  // namespace torva::cfgfile
