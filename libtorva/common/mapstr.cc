#include "libtorva/common/mapstr.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "libtorva/common/generic_event.h"
#include "libtorva/common/json_decoder.h"
#include "libtorva/common/json_encoder.h"

namespace torva::common {
namespace {

constexpr std::string_view kKeyNotFound = "key not found";
constexpr std::string_view kMaskText = "xxxxx";
constexpr std::array<std::string_view, 9> kMaskList = {"password", "passphrase", "key_passphrase",
                                                       "pass",     "proxy_url",  "url",
                                                       "urls",     "host",       "hosts"};

// Byte-order key comparison. Keys are short and mostly differ early, so a plain loop decides
// them faster than a call into the library's compare; long common prefixes still go there.
inline bool KeyLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i < n && i < 16; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  if (i < n) return a.substr(i) < b.substr(i);
  return a.size() < b.size();
}

inline bool KeyEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i < a.size() && i < 16; ++i) {
    if (a[i] != b[i]) return false;
  }
  return i == a.size() || a.substr(i) == b.substr(i);
}

platform::Status ExpectedMap(const Value& v) {
  return platform::Status::Invalid("expected map but type is " + std::string(v.TypeName()));
}

// Where a dotted key leads: the map that holds (or would hold) the target and the target's key in
// it. `target` is null when the key is not there.
struct Place {
  MapStr* holder = nullptr;
  std::string_view key;
  Value* target = nullptr;
  size_t index = 0;  // of the target in the holder's entries, when there is a target
};

}  // namespace

// One step of the dotted-key walk needs the entry under the whole remaining key and the one under
// its head (the part before the first dot). Every key that sorts between the head and the whole
// key starts with the head, so one search finds both; usually the whole key is not there and the
// entry after the head shows it at once.
class DottedKeys {
 public:
  // The index of the entry under exactly `k` and that of the entry under its head, each npos when
  // missing.
  static std::pair<size_t, size_t> WholeAndHead(const MapStr& m, std::string_view k, size_t dot) {
    const auto& entries = m.entries_;
    std::string_view head = k.substr(0, dot);
    size_t i = m.LowerBound(head);
    size_t head_at = std::string_view::npos;
    if (i < entries.size() && KeyEqual(entries[i].first, head)) head_at = i++;
    if (i < entries.size() && KeyLess(entries[i].first, k)) i = m.LowerBound(k, i + 1);
    size_t whole_at =
        i < entries.size() && KeyEqual(entries[i].first, k) ? i : std::string_view::npos;
    return {whole_at, head_at};
  }
  // The index of the entry under exactly `k`, or npos.
  static size_t IndexOf(const MapStr& m, std::string_view k) {
    size_t i = m.LowerBound(k);
    return i < m.entries_.size() && KeyEqual(m.entries_[i].first, k) ? i : std::string_view::npos;
  }
  static Value* At(MapStr* m, size_t i) { return &m->entries_[i].second; }
  static void EraseAt(MapStr* m, size_t i) { m->entries_.erase(m->entries_.begin() + i); }
};

namespace {

// k.find('.') without the library call, which costs more than the scan on short keys.
size_t FirstDot(std::string_view k) {
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i] == '.') return i;
  }
  return std::string_view::npos;
}

// Follows the dotted-key rules from `m`. With `create`, missing intermediate maps are added (never
// before a failure: once a map is created, every deeper level is new and empty).
// With `read_only` the walk changes nothing, shared maps included (the caller reads through a
// const map and must not write through what it gets).
platform::Result<Place> Walk(MapStr* m, std::string_view k, bool create, bool read_only = false) {
  while (true) {
    constexpr size_t kNone = std::string_view::npos;
    size_t dot = FirstDot(k);
    if (dot == kNone) {
      size_t i = DottedKeys::IndexOf(*m, k);
      return Place{m, k, i == kNone ? nullptr : DottedKeys::At(m, i), i};
    }
    auto [whole_at, head_at] = DottedKeys::WholeAndHead(*m, k, dot);
    if (whole_at != kNone) return Place{m, k, DottedKeys::At(m, whole_at), whole_at};
    Value* next = head_at == kNone ? nullptr : DottedKeys::At(m, head_at);
    if (next == nullptr) {
      if (!create) return ErrKeyNotFound();
      next = &m->Set(std::string(k.substr(0, dot)), MapStr());
    } else if (!next->is_map()) {
      return ExpectedMap(*next);
    }
    m = read_only ? const_cast<MapStr*>(std::as_const(*next).AsMap()) : next->AsMap();
    k = k.substr(dot + 1);
  }
}

// Assigns `src` to `dst`: a copy when the source is const, otherwise by move.
template <typename Src, typename Dst>
void Hand(Dst& dst, Src& src) {
  if constexpr (std::is_const_v<Src>) {
    dst = src;
  } else {
    dst = std::move(src);
  }
}

void FlattenInto(const MapStr& m, const std::string& prefix, MapStr* out) {
  for (const auto& [k, v] : m) {
    std::string full = prefix.empty() ? k : prefix + "." + k;
    if (const MapStr* sub = v.AsMap()) {
      FlattenInto(*sub, full, out);
    } else {
      out->Set(std::move(full), v);
    }
  }
}

std::string JsonOrError(const MapStr& m, JsonOptions options) {
  std::string out;
  platform::Status st = AppendJson(&out, m, options);
  if (!st.ok()) return "Not valid json: " + st.message();
  return out;
}

platform::Result<MapStr*> FieldsDestination(MapStr* target, bool under_root) {
  if (under_root) return target;
  Value* fields = target->Find("fields");
  if (fields == nullptr) fields = &target->Set("fields", MapStr());
  if (!fields->is_map()) return ExpectedMap(*fields);
  return fields->AsMap();
}

// Strips one leading '+' the way signed-number texts allow it; from_chars does not.
std::string_view StripPlus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

}  // namespace

platform::Status ErrKeyNotFound() { return platform::Status::NotFound(std::string(kKeyNotFound)); }

bool IsKeyNotFound(const platform::Status& status) {
  return status.code() == platform::Code::kNotFound && status.message() == kKeyNotFound;
}

// --- MapStr

MapStr::MapStr(const MapStr&) = default;
MapStr& MapStr::operator=(const MapStr&) = default;

MapStr::MapStr(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) Set(e.first, e.second);
}

void MapStr::clear() { entries_.clear(); }
void MapStr::reserve(size_t n) { entries_.reserve(n); }

size_t MapStr::LowerBound(std::string_view key, size_t from) const {
  // Binary search down to a few entries, then a scan: on the usual handful of keys a scan's
  // branches are predictable where a search's are not.
  constexpr size_t kScan = 8;
  size_t lo = from, hi = entries_.size();
  while (hi - lo > kScan) {
    size_t mid = lo + (hi - lo) / 2;
    if (KeyLess(entries_[mid].first, key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  while (lo < hi && KeyLess(entries_[lo].first, key)) ++lo;
  return lo;
}

const Value* MapStr::Find(std::string_view key) const {
  size_t i = LowerBound(key);
  if (i < entries_.size() && KeyEqual(entries_[i].first, key)) return &entries_[i].second;
  return nullptr;
}

Value* MapStr::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const MapStr*>(this)->Find(key));
}

Value& MapStr::Set(std::string key, Value value) {
  // Appending in order is the common case when maps are built from sorted sources.
  if (entries_.empty() || KeyLess(entries_.back().first, key)) {
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }
  size_t i = LowerBound(key);
  if (i < entries_.size() && KeyEqual(entries_[i].first, key)) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  return entries_.emplace(entries_.begin() + i, std::move(key), std::move(value))->second;
}

Value& MapStr::AppendOrdered(std::string key) {
  return entries_
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                    std::forward_as_tuple())
      .second;
}

Value& MapStr::AppendKey(std::string_view key) {
  return entries_
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())
      .second;
}

Value& MapStr::operator[](std::string_view key) {
  size_t i = LowerBound(key);
  if (i < entries_.size() && KeyEqual(entries_[i].first, key)) return entries_[i].second;
  return entries_
      .emplace(entries_.begin() + i, std::piecewise_construct, std::forward_as_tuple(key),
               std::forward_as_tuple())
      ->second;
}

bool MapStr::Erase(std::string_view key) {
  size_t i = LowerBound(key);
  if (i < entries_.size() && KeyEqual(entries_[i].first, key)) {
    entries_.erase(entries_.begin() + i);
    return true;
  }
  return false;
}

platform::Result<Value> MapStr::Put(std::string_view key, Value value) {
  SKARVEL_ASSIGN_OR_RETURN(Place p, Walk(this, key, /*create=*/true));
  if (p.target != nullptr) {
    Value old = std::move(*p.target);
    *p.target = std::move(value);
    return old;
  }
  p.holder->Set(std::string(p.key), std::move(value));
  return Value();
}

platform::Result<const Value*> MapStr::GetValue(std::string_view key) const {
  SKARVEL_ASSIGN_OR_RETURN(
      Place p, Walk(const_cast<MapStr*>(this), key, /*create=*/false, /*read_only=*/true));
  if (p.target == nullptr) return ErrKeyNotFound();
  return static_cast<const Value*>(p.target);
}

DottedKey::DottedKey(std::string key) : key_(std::move(key)) {
  for (size_t i = 0; i < key_.size(); ++i) {
    if (key_[i] == '.') dots_.push_back(static_cast<uint32_t>(i));
  }
}

const Value* MapStr::Find(const DottedKey& key) const {
  constexpr size_t kNone = std::string_view::npos;
  const std::string_view whole = key.key_;
  const MapStr* m = this;
  size_t start = 0;
  for (const uint32_t dot : key.dots_) {
    // The same steps as Walk, with the next dot known.
    const std::string_view k = whole.substr(start);
    auto [whole_at, head_at] = DottedKeys::WholeAndHead(*m, k, dot - start);
    if (whole_at != kNone) return &m->entries_[whole_at].second;
    if (head_at == kNone) return nullptr;
    m = m->entries_[head_at].second.AsMap();
    if (m == nullptr) return nullptr;
    start = dot + 1;
  }
  const size_t i = DottedKeys::IndexOf(*m, whole.substr(start));
  return i == kNone ? nullptr : &m->entries_[i].second;
}

platform::Result<Value*> MapStr::GetValue(std::string_view key) {
  SKARVEL_ASSIGN_OR_RETURN(Place p, Walk(this, key, /*create=*/false));
  if (p.target == nullptr) return ErrKeyNotFound();
  return p.target;
}

platform::Result<bool> MapStr::HasKey(std::string_view key) const {
  SKARVEL_ASSIGN_OR_RETURN(
      Place p, Walk(const_cast<MapStr*>(this), key, /*create=*/false, /*read_only=*/true));
  return p.target != nullptr;
}

platform::Status MapStr::Delete(std::string_view key) {
  SKARVEL_ASSIGN_OR_RETURN(Place p, Walk(this, key, /*create=*/false));
  if (p.target == nullptr) return ErrKeyNotFound();
  DottedKeys::EraseAt(p.holder, p.index);
  return platform::Status::OK();
}

platform::Result<Value> MapStr::Take(std::string_view key) {
  SKARVEL_ASSIGN_OR_RETURN(Place p, Walk(this, key, /*create=*/false));
  if (p.target == nullptr) return ErrKeyNotFound();
  Value v = std::move(*p.target);
  DottedKeys::EraseAt(p.holder, p.index);
  return v;
}

platform::Status MapStr::CopyFieldsTo(MapStr& dest, std::string_view key) const {
  SKARVEL_ASSIGN_OR_RETURN(const Value* v, GetValue(key));
  return dest.Put(key, *v).status();
}

void MapStr::Update(MapStr d) {
  for (auto& [k, v] : d) Set(std::move(k), std::move(v));
}

// Both levels are sorted, so one pass over each does it: the first pass merges the keys present
// in both and counts the new ones; the second makes room for those at the end and merges from the
// back, so every entry moves at most once and nothing is inserted in the middle.
template <typename Src>
void MapStr::MergeFrom(Src& d, bool overwrite) {
  size_t added = 0;
  size_t i = 0;
  for (auto& [key, value] : d.entries_) {
    while (i < entries_.size() && KeyLess(entries_[i].first, key)) ++i;
    if (i == entries_.size() || !KeyEqual(entries_[i].first, key)) {
      ++added;
      continue;
    }
    Value& existing = entries_[i++].second;
    if (auto* sub = value.AsMap()) {
      if (MapStr* into = existing.AsMap()) {
        into->MergeFrom(*sub, overwrite);
      } else {
        Hand(existing, value);  // a non-map gives way to a map, whatever `overwrite` says
      }
    } else if (overwrite) {
      Hand(existing, value);
    }
  }
  if (added == 0) return;
  size_t have = entries_.size();
  size_t write = have + added;
  size_t next = d.entries_.size();
  entries_.resize(write);
  while (write > have) {  // new keys left to place; the entries below `have` are in place
    auto& e = d.entries_[next - 1];
    if (have > 0 && !KeyLess(entries_[have - 1].first, e.first)) {
      if (KeyEqual(entries_[have - 1].first, e.first)) {
        --next;  // merged in the first pass
        continue;
      }
      entries_[--write] = std::move(entries_[--have]);
    } else {
      Entry& slot = entries_[--write];
      Hand(slot.first, e.first);
      Hand(slot.second, e.second);
      --next;
    }
  }
}

void MapStr::DeepUpdate(MapStr d) { MergeFrom(d, /*overwrite=*/true); }

void MapStr::DeepUpdateNoOverwrite(MapStr d) { MergeFrom(d, /*overwrite=*/false); }

void MapStr::DeepUpdateFrom(const MapStr& d, bool overwrite) { MergeFrom(d, overwrite); }

MapStr MapStr::Flatten() const {
  MapStr out;
  FlattenInto(*this, "", &out);
  return out;
}

std::string MapStr::String() const { return JsonOrError(*this, {}); }

std::string MapStr::StringToPrint() const { return JsonOrError(*this, {.indent = true}); }

std::string MapStr::MaskedString() const {
  MapStr masked = *this;
  for (std::string_view k : kMaskList) {
    Value* v = masked.Find(k);
    if (v == nullptr) continue;
    if (List* list = v->AsList()) {
      for (Value& item : *list) item = Value(kMaskText);
    } else {
      *v = Value(kMaskText);
    }
  }
  return masked.String();
}

bool operator==(const MapStr& a, const MapStr& b) { return a.entries_ == b.entries_; }

// --- Value

Value Value::Shared(MapStr m) {
  Value v;
  v.v_.emplace<SharedMap>(SharedMap{std::make_shared<const MapStr>(std::move(m))});
  return v;
}

void Value::Unshare() {
  if (auto* raw = std::get_if<RawMap>(&v_)) {
    // The map built already is taken over; otherwise it is built straight into this value.
    std::unique_ptr<RawJson> r = std::move(raw->raw);
    MapStr m = r->built() ? std::move(r->map_) : r->Build();
    v_.emplace<MapStr>(std::move(m));
    return;
  }
  // The pointer is kept until the copy is made: this value may hold the last reference.
  std::shared_ptr<const MapStr> shared = std::get<SharedMap>(v_).map;
  v_.emplace<MapStr>(*shared);
}

const MapStr* Value::SharedOrRawMap() const {
  if (const auto* raw = std::get_if<RawMap>(&v_)) return &raw->raw->Map();
  return std::get<SharedMap>(v_).map.get();
}

Value Value::RawObject(std::string text, bool int64_or_float) {
  Value v;
  v.v_.emplace<RawMap>(std::make_unique<RawJson>(std::move(text), int64_or_float));
  return v;
}

const RawJson* Value::AsRaw() const {
  const auto* raw = std::get_if<RawMap>(&v_);
  return raw != nullptr ? raw->raw.get() : nullptr;
}

RawJson* Value::AsRaw() {
  auto* raw = std::get_if<RawMap>(&v_);
  return raw != nullptr ? raw->raw.get() : nullptr;
}

Value::RawMap::RawMap(const RawMap& other)
    : raw(std::make_unique<RawJson>(other.raw->text(), other.raw->int64_or_float(),
                                    other.raw->form())) {}

Value::RawMap& Value::RawMap::operator=(const RawMap& other) {
  if (this != &other) *this = RawMap(other);
  return *this;
}

Value::RawMap::~RawMap() = default;

bool Value::RawMap::Equal(const RawMap& a, const RawMap& b) { return a.raw->Map() == b.raw->Map(); }

// --- RawJson

bool RawJson::MarkGeneric(bool keep_null) {
  if (built()) return false;
  // Nulls once dropped stay dropped.
  if (form_ != Form::kGeneric) form_ = keep_null ? Form::kGenericKeepNull : Form::kGeneric;
  return true;
}

const MapStr& RawJson::Map() const {
  std::call_once(once_, [this] {
    map_ = Build();
    built_.store(true, std::memory_order_release);
  });
  return map_;
}

MapStr RawJson::Build() const {
  // Decoders keep their parser's buffers: one per thread serves every raw map it reads.
  thread_local JsonDecoder decoder;
  platform::Result<Value> decoded = decoder.Decode(text_, {.int64_or_float = int64_or_float_});
  MapStr m;
  // The maker vouched for the text; anything else reads as an empty map.
  if (decoded.ok()) {
    if (MapStr* got = decoded->AsMap()) m = std::move(*got);
  }
  if (form_ != Form::kDecoded)
    m = GenericEventConverter(form_ == Form::kGenericKeepNull).Convert(std::move(m));
  return m;
}

Value Value::Strings(const std::vector<std::string>& items) {
  List list;
  list.reserve(items.size());
  for (const auto& s : items) list.emplace_back(s);
  return Value(std::move(list));
}

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kDouble:
      return "float64";
    case Kind::kFloat:
      return "Float";
    case Kind::kString:
      return "string";
    case Kind::kTime:
      return "Time";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "MapStr";
  }
  return "unknown";
}

std::string Value::String() const {
  std::string out;
  platform::Status st = AppendJson(&out, *this);
  if (!st.ok()) return "Not valid json: " + st.message();
  return out;
}

// --- Helpers

platform::Status MergeFields(MapStr* target, const MapStr& from, bool under_root) {
  if (target == nullptr || from.empty()) return platform::Status::OK();
  SKARVEL_ASSIGN_OR_RETURN(MapStr * dest, FieldsDestination(target, under_root));
  dest->Update(from);
  return platform::Status::OK();
}

platform::Status MergeFieldsDeep(MapStr* target, const MapStr& from, bool under_root) {
  if (target == nullptr || from.empty()) return platform::Status::OK();
  SKARVEL_ASSIGN_OR_RETURN(MapStr * dest, FieldsDestination(target, under_root));
  dest->DeepUpdate(from);
  return platform::Status::OK();
}

platform::Status AddTagsWithKey(MapStr* m, std::string_view key,
                                const std::vector<std::string>& tags) {
  if (m == nullptr || tags.empty()) return platform::Status::OK();
  SKARVEL_ASSIGN_OR_RETURN(Place p, Walk(m, key, /*create=*/true));
  if (p.target == nullptr) {
    p.holder->Set(std::string(p.key), Value::Strings(tags));
    return platform::Status::OK();
  }
  List* list = p.target->AsList();
  if (list == nullptr) {
    return platform::Status::Invalid("expected string array by type is " +
                                     std::string(p.target->TypeName()));
  }
  list->reserve(list->size() + tags.size());
  for (const auto& t : tags) list->emplace_back(t);
  return platform::Status::OK();
}

std::optional<int64_t> TryToInt(const Value& v) {
  if (const int64_t* i = v.AsInt()) return *i;
  if (const uint64_t* u = v.AsUint()) return static_cast<int64_t>(*u);
  if (const std::string* s = v.AsString()) {
    std::string_view t = StripPlus(*s);
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 10);
    if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) return out;
  }
  return std::nullopt;
}

std::optional<double> TryToFloat64(const Value& v) {
  if (const double* d = v.AsDouble()) return *d;
  if (const Float* f = v.AsFloat()) return f->value;
  if (const std::string* s = v.AsString()) {
    std::string_view t = StripPlus(*s);
    double out = 0;
    auto [ptr, ec] =
        std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
    if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) return out;
  }
  return std::nullopt;
}

}  // namespace torva::common
