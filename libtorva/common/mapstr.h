// MapStr and Value: the event's field tree.
//
// A Value is one of null, bool, int64, uint64, double, Float, string, Time, a list of values or a
// nested MapStr. A MapStr keeps each level's keys in ascending byte order in a flat vector, so
// lookups are binary searches and encoders need no sorting. Both are plain value types: copying
// copies deeply (that is `Clone`), moving is cheap; events hand maps on by move.
//
// Dotted keys ("log.file.path") reach into nested maps by these rules: at each level an entry whose
// key equals the whole remaining key wins; otherwise the key is split at its first dot and the head
// must name a nested map. A missing key gives ErrKeyNotFound() ("key not found"); an intermediate
// value that is not a map gives "expected map but type is <type>".
//
// A map value may also be shared (Value::Shared): many values then read one immutable map, as every
// event does with the agent's built-in fields, and copying such a value copies a pointer. It reads
// like any other map; the first access that may change it (the non-const AsMap) gives the value a
// private copy first.
//
// A map value may also still be JSON text (Value::RawObject): a log line's object is kept as the
// text it was read from until something looks inside it. Reading it builds the map once; changing
// it turns the value into an ordinary map; the JSON encoder writes it from the text without
// building the map at all. The generic-event conversion only notes that the map is to be read in
// its generic form (RawJson::Form).
//
// Not safe for concurrent modification: a map has one owner at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libtorva/common/time.h"
#include "platform/status.h"

namespace torva::common {

class Value;
class RawJson;
class DottedKey;

// A 64-bit float whose JSON form has exactly six fraction digits ("%.6f": 1.5 -> 1.500000).
struct Float {
  double value = 0;
  friend bool operator==(const Float&, const Float&) = default;
};

using List = std::vector<Value>;

// The error of a missing key; compare with IsKeyNotFound.
platform::Status ErrKeyNotFound();
bool IsKeyNotFound(const platform::Status& status);

class MapStr {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  MapStr();
  // Later duplicates replace earlier ones.
  MapStr(std::initializer_list<Entry> entries);
  MapStr(const MapStr&);
  MapStr(MapStr&&) noexcept;
  MapStr& operator=(const MapStr&);
  MapStr& operator=(MapStr&&) noexcept;
  ~MapStr();

  // --- Literal (one level, no dot handling) access.
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear();
  void reserve(size_t n);
  // Entries in ascending key order. Keys must not be changed through the iterators.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  // The value under exactly `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets exactly `key` (no dot handling) and returns the stored value.
  Value& Set(std::string key, Value value);
  // The value under exactly `key`, inserted as null when missing.
  Value& operator[](std::string_view key);
  // Appends a null entry under `key` and returns its value, for builders that add keys in order.
  // Precondition: `key` is greater than every key present. Not checked: the builders that call
  // this sit on the path of every event, and the release build keeps its assertions.
  Value& AppendOrdered(std::string key);
  // As AppendOrdered, with the key built in its place from a view (one copy of its bytes, not a
  // copy and a move): for builders that read keys out of a larger text.
  Value& AppendKey(std::string_view key);
  // Removes exactly `key`; false when it was missing.
  bool Erase(std::string_view key);
  // Removes every entry for which pred(key, value) holds; returns how many went.
  template <typename Pred>
  size_t EraseIf(Pred pred);

  // --- Dotted-key access.
  // Sets `key`, creating missing intermediate maps, and returns the replaced value (null when the
  // key is new). An intermediate non-map value fails and leaves the map unchanged.
  platform::Result<Value> Put(std::string_view key, Value value);
  // The value under `key` (pointing into this map; valid until the map changes).
  platform::Result<const Value*> GetValue(std::string_view key) const;
  // As the const GetValue for a key split beforehand, for readers that look one key up in every
  // event: the value, or nullptr for every failure (GetValue of key.key() tells which).
  const Value* Find(const DottedKey& key) const;
  platform::Result<Value*> GetValue(std::string_view key);
  // True when found; false without error when only the last component is missing; false with the
  // error when an intermediate map is missing or is not a map.
  platform::Result<bool> HasKey(std::string_view key) const;
  // Removes `key` from the map that holds it; parents stay even if they become empty.
  platform::Status Delete(std::string_view key);
  // GetValue and Delete in one walk: removes `key` and hands its value over. Fails as GetValue
  // does, leaving the map unchanged.
  platform::Result<Value> Take(std::string_view key);
  // GetValue of `key` here, then Put of a copy under `key` in `dest`.
  platform::Status CopyFieldsTo(MapStr& dest, std::string_view key) const;

  // --- Merges. The values of `d` are handed over; clone first to keep `d` independent.
  // Shallow: every top-level key of d replaces what was here.
  void Update(MapStr d);
  // Recursive: nested maps merge; other values replace.
  void DeepUpdate(MapStr d);
  // Recursive: nested maps merge; other values are set only where the key is absent (a key that
  // holds null counts as present). A non-map value here is replaced by a map from d.
  void DeepUpdateNoOverwrite(MapStr d);
  // DeepUpdate (with `overwrite`) or DeepUpdateNoOverwrite of a copy of `d`, copying only the
  // values that are written; `d` stays as it is.
  void DeepUpdateFrom(const MapStr& d, bool overwrite);

  // A deep copy.
  MapStr Clone() const { return *this; }
  // One level with dotted keys; nested maps dissolve, empty ones leave nothing, lists stay whole.
  MapStr Flatten() const;

  // Compact JSON, keys sorted, <, > and & escaped; "Not valid json: <error>" when a value has no
  // JSON form (NaN or infinite floats).
  std::string String() const;
  // The same JSON indented by two spaces per level, one member per line.
  std::string StringToPrint() const;
  // The JSON of a copy in which top-level keys of the mask list (passwords, hosts, urls, ...) are
  // replaced by "xxxxx" (lists keep their length with each element masked). This map is unchanged.
  std::string MaskedString() const;

  friend bool operator==(const MapStr& a, const MapStr& b);

 private:
  friend class Value;
  friend class DottedKeys;  // the dotted-key walk
  // Index of the first entry, from `from` on, whose key is not less than `key`.
  size_t LowerBound(std::string_view key, size_t from = 0) const;
  // The recursive merge behind the Deep* operations; Src is MapStr (values handed over) or
  // const MapStr (values copied).
  template <typename Src>
  void MergeFrom(Src& d, bool overwrite);

  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kFloat,
    kString,
    kTime,
    kList,
    kMap
  };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: null
  Value(bool b) : v_(b) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T> &&
           !std::is_same_v<T, char>) Value(T i)
      : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T u)
      : v_(static_cast<uint64_t>(u)) {}              // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}     // NOLINT
  Value(Float f) : v_(f) {}                          // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Time t) : v_(t) {}                           // NOLINT
  Value(List l) : v_(std::move(l)) {}                // NOLINT
  Value(MapStr m) : v_(std::move(m)) {}              // NOLINT
  // A list of strings (tags, for example).
  static Value Strings(const std::vector<std::string>& items);
  // A map shared with every copy of the value and never changed through it (see the top).
  static Value Shared(MapStr m);
  // True for a map made by Shared and not yet changed (privately copied) through this value.
  bool is_shared() const { return v_.index() == kSharedIndex; }
  // A map kept as the JSON text of an object (see the top). The caller vouches for the text: one
  // JSON object, valid UTF-8, no number beyond 64-bit integers or doubles, nesting within the
  // decoder's limit; the JSON decoder makes such values.
  static Value RawObject(std::string text, bool int64_or_float);
  bool is_raw() const { return v_.index() == kRawIndex; }
  // The text behind a raw map; nullptr for every other value.
  const RawJson* AsRaw() const;
  RawJson* AsRaw();

  // Replace the value in place with an empty map / list or a string, and return it: builders
  // (the JSON decoder) fill values where they will live instead of moving them there.
  MapStr& EmplaceMap() { return v_.emplace<MapStr>(); }
  List& EmplaceList() { return v_.emplace<List>(); }
  std::string& EmplaceString(std::string_view s) { return v_.emplace<std::string>(s); }

  Kind kind() const {
    const size_t i = v_.index();
    return i >= kSharedIndex ? Kind::kMap : static_cast<Kind>(i);
  }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_string() const { return kind() == Kind::kString; }

  // Typed access: nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const Float* AsFloat() const { return std::get_if<Float>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  std::string* AsString() { return std::get_if<std::string>(&v_); }
  const Time* AsTime() const { return std::get_if<Time>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  // A raw map is built here on first use (and kept with the text).
  const MapStr* AsMap() const {
    if (const auto* m = std::get_if<MapStr>(&v_)) return m;
    return v_.index() >= kSharedIndex ? SharedOrRawMap() : nullptr;
  }
  // A shared map is copied into the value first, and a raw one built into it: the caller may
  // change what it gets.
  MapStr* AsMap() {
    if (v_.index() >= kSharedIndex) Unshare();
    return std::get_if<MapStr>(&v_);
  }

  // The type's name as error texts show it ("null", "bool", "int64", "uint64", "float64",
  // "Float", "string", "Time", "list", "MapStr").
  std::string_view TypeName() const;
  // Compact JSON of the value (as MapStr::String for maps).
  std::string String() const;

  // A shared or raw map equals a map of the same entries.
  friend bool operator==(const Value& a, const Value& b) {
    if (a.v_.index() >= kSharedIndex || b.v_.index() >= kSharedIndex) {
      return a.is_map() && b.is_map() && *a.AsMap() == *b.AsMap();
    }
    return a.v_ == b.v_;
  }

 private:
  struct SharedMap {
    std::shared_ptr<const MapStr> map;
    friend bool operator==(const SharedMap& a, const SharedMap& b) { return *a.map == *b.map; }
  };
  // Owns its text; copies copy the text (not a map built from it).
  struct RawMap {
    std::unique_ptr<RawJson> raw;
    explicit RawMap(std::unique_ptr<RawJson> r) : raw(std::move(r)) {}
    RawMap(const RawMap& other);
    RawMap(RawMap&&) noexcept = default;
    RawMap& operator=(const RawMap& other);
    RawMap& operator=(RawMap&&) noexcept = default;
    ~RawMap();
    static bool Equal(const RawMap& a, const RawMap& b);
    friend bool operator==(const RawMap& a, const RawMap& b) { return Equal(a, b); }
  };
  // The alternatives after the ten of Kind; both are maps.
  static constexpr size_t kSharedIndex = 10;
  static constexpr size_t kRawIndex = 11;
  // Gives the value a map of its own: a copy of the shared map, or the raw map built.
  void Unshare();
  const MapStr* SharedOrRawMap() const;

  std::variant<std::monostate, bool, int64_t, uint64_t, double, Float, std::string, Time, List,
               MapStr, SharedMap, RawMap>
      v_;
  static_assert(std::is_same_v<std::variant_alternative_t<kSharedIndex, decltype(v_)>, SharedMap>);
  static_assert(std::is_same_v<std::variant_alternative_t<kRawIndex, decltype(v_)>, RawMap>);
};

// A dotted key with its dots found once, for MapStr::Find(const DottedKey&).
class DottedKey {
 public:
  DottedKey() = default;
  explicit DottedKey(std::string key);
  const std::string& key() const { return key_; }

 private:
  friend class MapStr;
  std::string key_;
  std::vector<uint32_t> dots_;  // positions of the dots in key_, ascending
};

// The text of a raw map (Value::RawObject) and the form its map is read in.
class RawJson {
 public:
  // kDecoded: as the JSON decoder builds it. The generic forms: as the generic-event conversion
  // leaves that map (floats as Float), dropping entries that hold null or keeping them.
  enum class Form : uint8_t { kDecoded, kGeneric, kGenericKeepNull };

  // Room kept after the text, so that a JSON parser that reads whole blocks may read it where it
  // lies.
  static constexpr size_t kPadding = 64;

  RawJson(std::string text, bool int64_or_float, Form form = Form::kDecoded)
      : text_(Padded(std::move(text))), int64_or_float_(int64_or_float), form_(form) {}

  const std::string& text() const { return text_; }
  bool int64_or_float() const { return int64_or_float_; }
  Form form() const { return form_; }
  // Notes the generic conversion (keeping nulls or not) without building the map. False when the
  // map has been built already; the caller converts that map instead.
  bool MarkGeneric(bool keep_null);
  // The map, built on the first call (safe from several threads at once).
  const MapStr& Map() const;
  bool built() const { return built_.load(std::memory_order_acquire); }

 private:
  friend class Value;
  MapStr Build() const;
  static std::string Padded(std::string text) {
    if (text.capacity() < text.size() + kPadding) text.reserve(text.size() + kPadding);
    return text;
  }

  const std::string text_;
  const bool int64_or_float_;
  Form form_;
  mutable std::once_flag once_;
  mutable std::atomic<bool> built_{false};
  mutable MapStr map_;
};

// Moves and destruction are inline: events move through every step of the processing chain.
inline MapStr::MapStr() = default;
inline MapStr::MapStr(MapStr&&) noexcept = default;
inline MapStr& MapStr::operator=(MapStr&&) noexcept = default;
inline MapStr::~MapStr() = default;

template <typename Pred>
size_t MapStr::EraseIf(Pred pred) {
  return std::erase_if(entries_, [&](const Entry& e) { return pred(e.first, e.second); });
}

// --- Helpers shared by inputs, the processing chain and processors.

// Sets every top-level key of `from` into the destination: `target` itself with `under_root`,
// otherwise target["fields"] (created when missing; must be a map). Nothing happens when `target`
// is null or `from` is empty.
platform::Status MergeFields(MapStr* target, const MapStr& from, bool under_root);
// As MergeFields, merging recursively with overwrite.
platform::Status MergeFieldsDeep(MapStr* target, const MapStr& from, bool under_root);

// Appends `tags` to the list under the dotted `key` (created, with missing parents, when absent).
// Duplicates are kept. An existing non-list value fails with "expected string array by type is
// <type>" and stays unchanged. Nothing happens when `m` is null or `tags` is empty.
platform::Status AddTagsWithKey(MapStr* m, std::string_view key,
                                const std::vector<std::string>& tags);
inline platform::Status AddTags(MapStr* m, const std::vector<std::string>& tags) {
  return AddTagsWithKey(m, "tags", tags);
}

// Integers of every kind (uint64 reinterpreted as int64) and strings that parse completely as a
// signed decimal integer; nullopt for everything else, floats included.
std::optional<int64_t> TryToInt(const Value& v);
// Floats and strings that parse completely as a decimal or exponent float; nullopt for everything
// else, integers included.
std::optional<double> TryToFloat64(const Value& v);

// The settings `fields`, `fields_under_root` and `tags` that inputs and the processing chain attach
// to events.
struct EventMetadata {
  MapStr fields;
  bool fields_under_root = false;
  std::vector<std::string> tags;
};

// A set of strings whose ToSlice lists the members in ascending byte order.
class StringSet {
 public:
  StringSet() = default;
  StringSet(std::initializer_list<std::string> items) : items_(items) {}
  void Add(std::string s) { items_.insert(std::move(s)); }
  void Remove(const std::string& s) { items_.erase(s); }
  bool Has(const std::string& s) const { return items_.contains(s); }
  size_t Count() const { return items_.size(); }
  std::vector<std::string> ToSlice() const { return {items_.begin(), items_.end()}; }

 private:
  std::set<std::string, std::less<>> items_;
};

}  // namespace torva::common
