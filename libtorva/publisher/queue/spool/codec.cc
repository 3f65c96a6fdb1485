/*
 * Turns events into the byte records the spool's page file holds, and back. Encode writes one byte
 * naming the codec and then a map of Timestamp, Flags, Meta and Fields in that codec; Decode reads
 * the byte first, so each record says by itself how it must be read. On the way out, CBOR and
 * UBJSON share one set of templates over two writer classes with the same methods, while JSON is
 * put together as text. On the way in, CBOR goes through a hand-written reader, and the other two
 * go through nlohmann's SAX parser into EntryBuilder. The writers and both readers have to agree
 * on the four key names and on the value kinds behind them.
 */
#include "libtorva/publisher/queue/spool/codec.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "libtorva/common/json_encoder.h"
#include "libtorva/common/json_fields.h"

namespace torva::publisher::queue::spool {

namespace {

using common::List;
using common::MapStr;
using common::RawJson;
using common::Value;

// Deeper values than the JSON decoder makes are refused when reading.
constexpr size_t kMaxDepth = 1000;

// Appends the low `bytes` bytes of v, highest first: v = 500 with 2 bytes gives 01 f4. A negative
// number cast to uint64_t keeps its two's complement form, so -2 with 1 byte gives fe.
void AppendBigEndian(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// CBOR (RFC 8949), definite lengths only.
class CborWriter {
 public:
  // Appends to the caller's string and keeps only the pointer, so the string must outlive the
  // writer.
  explicit CborWriter(std::string* out) : out_(out) {}
  void Null() { out_->push_back(static_cast<char>(0xf6)); }
  void Bool(bool b) { out_->push_back(static_cast<char>(b ? 0xf5 : 0xf4)); }
  void Int(int64_t v) {
    if (v >= 0) {
      Head(0, static_cast<uint64_t>(v));
    } else {
      // CBOR stores a negative v as -1 - v, which in two's complement is the bitwise complement.
      // -1 becomes 0 and -500 becomes 499, and the smallest int64 needs no special case because
      // nothing is negated.
      Head(1, ~static_cast<uint64_t>(v));  // -1 - v
    }
  }
  void Uint(uint64_t v) { Head(0, v); }
  void Double(double d) {
    out_->push_back(static_cast<char>(0xfb));
    AppendBigEndian(out_, DoubleBits(d), 8);
  }
  void Text(std::string_view s) {
    Head(3, s.size());
    out_->append(s);
  }
  void Key(std::string_view s) { Text(s); }
  // The header carries the number of pairs and EndMap writes nothing, so n must be exactly the
  // number of pairs that follow. A wrong count would make the reader take later bytes for members
  // of this map.
  void BeginMap(size_t n) { Head(5, n); }
  void EndMap() {}
  void BeginArray(size_t n) { Head(4, n); }
  void EndArray() {}

 private:
  // Writes the initial byte, major type in the top 3 bits, and the argument in the shortest form
  // that holds it. Below 24 it sits in the byte itself; 24 to 27 announce 1, 2, 4 or 8 more bytes.
  // A map of 4 pairs is a4, the number 24 is 18 18, and 500 is 19 01 f4.
  void Head(uint8_t major, uint64_t v) {
    const char m = static_cast<char>(major << 5);
    if (v < 24) {
      out_->push_back(static_cast<char>(m | static_cast<char>(v)));
    } else if (v <= 0xff) {
      out_->push_back(static_cast<char>(m | 24));
      AppendBigEndian(out_, v, 1);
    } else if (v <= 0xffff) {
      out_->push_back(static_cast<char>(m | 25));
      AppendBigEndian(out_, v, 2);
    } else if (v <= 0xffffffffu) {
      out_->push_back(static_cast<char>(m | 26));
      AppendBigEndian(out_, v, 4);
    } else {
      out_->push_back(static_cast<char>(m | 27));
      AppendBigEndian(out_, v, 8);
    }
  }
  std::string* out_;
};

// UBJSON (Draft 12), containers with end markers.
class UbjsonWriter {
 public:
  explicit UbjsonWriter(std::string* out) : out_(out) {}
  void Null() { out_->push_back('Z'); }
  void Bool(bool b) { out_->push_back(b ? 'T' : 'F'); }
  // Picks the narrowest marker that holds v, testing in order of width. 200 misses the signed byte
  // and becomes 'U' c8, -200 becomes 'I' ff 38, and 40000 becomes 'l' 00 00 9c 40. The 'U' range
  // must be tested before 'I', or 128 to 255 would take two bytes.
  void Int(int64_t v) {
    if (v >= -128 && v <= 127) {
      out_->push_back('i');
      AppendBigEndian(out_, static_cast<uint64_t>(v), 1);
    } else if (v >= 0 && v <= 255) {
      out_->push_back('U');
      AppendBigEndian(out_, static_cast<uint64_t>(v), 1);
    } else if (v >= -32768 && v <= 32767) {
      out_->push_back('I');
      AppendBigEndian(out_, static_cast<uint64_t>(v), 2);
    } else if (v >= std::numeric_limits<int32_t>::min() &&
               v <= std::numeric_limits<int32_t>::max()) {
      out_->push_back('l');
      AppendBigEndian(out_, static_cast<uint64_t>(v), 4);
    } else {
      out_->push_back('L');
      AppendBigEndian(out_, static_cast<uint64_t>(v), 8);
    }
  }
  void Uint(uint64_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Int(static_cast<int64_t>(v));
      return;
    }
    // Beyond int64: the high-precision number, its decimal digits as a string.
    char digits[24];
    // A uint64_t has at most 20 decimal digits, so the 24-byte buffer always suffices and ec needs
    // no check.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out_->push_back('H');
    Length(static_cast<size_t>(end - digits));
    out_->append(digits, end);
  }
  void Double(double d) {
    out_->push_back('D');
    AppendBigEndian(out_, DoubleBits(d), 8);
  }
  void Text(std::string_view s) {
    out_->push_back('S');
    Key(s);
  }
  // UBJSON keys are bare: a length and the bytes, without the 'S' that Text puts in front of a
  // string value. "abc" is 'i' 3 a b c as a key and 'S' 'i' 3 a b c as a value.
  void Key(std::string_view s) {
    Length(s.size());
    out_->append(s);
  }
  // The count is ignored because the end marker closes the container. The parameter is there so
  // that the templates can drive this class and CborWriter alike.
  void BeginMap(size_t) { out_->push_back('{'); }
  void EndMap() { out_->push_back('}'); }
  void BeginArray(size_t) { out_->push_back('['); }
  void EndArray() { out_->push_back(']'); }

 private:
  void Length(size_t n) { Int(static_cast<int64_t>(n)); }
  std::string* out_;
};

// Writes a map kept as JSON text as its map would be written: members in key order, the last of
// equal keys counting, nulls and numbers as the text's form says.
template <typename W>
class RawWriter {
 public:
  // Only the kGeneric form leaves out members that are null; the other forms write them as nulls.
  RawWriter(W* w, const RawJson& raw)
      : w_(w), raw_(raw), drop_null_(raw.form() == RawJson::Form::kGeneric) {}

  // Parses the text and writes it through w_. Returns false, with nothing written yet, when the
  // text does not parse or is not an object; the caller turns that into an error for the whole
  // event.
  bool Write() {
    // One parser per thread, so its buffers are reused from map to map. The parsed document
    // belongs to the parser and is overwritten by the next parse; that is fine here because
    // writing one map never starts another RawWriter.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    const std::string& text = raw_.text();
    // With realloc_if_needed off, simdjson reads the text in place instead of making a padded
    // copy. The string behind raw_.text() must therefore have simdjson's padding readable after
    // its last byte.
    if (parser.parse(text.data(), text.size(), /*realloc_if_needed=*/false).get(root) ||
        !root.is_object()) {
      return false;
    }
    // All nested objects of one text keep their sorted members on this single stack, each in its
    // own range on top of its parent's, which saves an allocation per object.
    thread_local std::vector<common::json_fields::Field> stack;
    stack_ = &stack;
    stack_->clear();
    WriteValue(root);
    return true;
  }

 private:
  void WriteValue(simdjson::dom::element el) {
    using simdjson::dom::element_type;
    switch (el.type()) {
      case element_type::OBJECT:
        WriteObject(el.get_object().value_unsafe());
        return;
      case element_type::ARRAY: {
        simdjson::dom::array arr = el.get_array().value_unsafe();
        w_->BeginArray(arr.size());
        for (auto item : arr) WriteValue(item);
        w_->EndArray();
        return;
      }
      case element_type::STRING:
        w_->Text(el.get_string().value_unsafe());
        return;
      case element_type::INT64:
        w_->Int(el.get_int64().value_unsafe());
        return;
      case element_type::UINT64:
        // simdjson reports UINT64 only for integers above the int64 maximum. A text whose form is
        // int64-or-float has such a number, for example 9223372036854775808, written as a double;
        // otherwise it stays an exact unsigned integer.
        if (raw_.int64_or_float()) {
          w_->Double(static_cast<double>(el.get_uint64().value_unsafe()));
        } else {
          w_->Uint(el.get_uint64().value_unsafe());
        }
        return;
      case element_type::DOUBLE:
        w_->Double(el.get_double().value_unsafe());
        return;
      case element_type::BOOL:
        w_->Bool(el.get_bool().value_unsafe());
        return;
      case element_type::NULL_VALUE:
        w_->Null();
        return;
    }
  }

  // Works in two passes, because CborWriter needs the number of members before the first one. With
  // nulls dropped, {"b":1,"a":null,"b":2} sorts to a:null, b:1, b:2; only the last counts, so the
  // map is opened with 1 and holds b:2.
  void WriteObject(simdjson::dom::object obj) {
    const size_t start = common::json_fields::PushSorted(obj, stack_);
    const size_t end = stack_->size();
    // Compares only with the next entry, which is enough since sorting puts equal keys side by
    // side. An earlier duplicate is out even if the last one is a dropped null: {"a":1,"a":null}
    // then gives an empty map. The bound is `end` and not the stack's size, as what lies above
    // belongs to nested objects.
    auto counts = [&](size_t i) {
      const common::json_fields::Field& f = (*stack_)[i];
      if (i + 1 < end && (*stack_)[i + 1].first == f.first) return false;  // a later one counts
      return !(drop_null_ && f.second.is_null());
    };
    size_t n = 0;
    for (size_t i = start; i < end; ++i) n += counts(i) ? 1 : 0;
    w_->BeginMap(n);
    for (size_t i = start; i < end; ++i) {
      if (!counts(i)) continue;
      // Index, not reference: nested objects grow the shared stack.
      const common::json_fields::Field f = (*stack_)[i];
      w_->Key(f.first);
      WriteValue(f.second);
    }
    w_->EndMap();
    // Takes this object's members off again, so that the parent finds the stack just as long as
    // before it wrote this value.
    stack_->resize(start);
  }

  W* w_;
  const RawJson& raw_;
  std::vector<common::json_fields::Field>* stack_ = nullptr;
  const bool drop_null_;
};

// Leaves the time as quoted JSON text in UTC in *scratch, replacing what was there.
void AppendTimeText(std::string* scratch, const common::Time& t) {
  scratch->clear();
  t.UTC().AppendJSON(scratch);  // quoted
}

template <typename W>
platform::Status WriteMap(W& w, const MapStr& m, std::string* scratch);

// Writes one value through W and recurses into lists and maps. `scratch` is a single buffer handed
// down the recursion for time texts. On an error the output is left half written, so the caller
// must not use it.
template <typename W>
platform::Status WriteValue(W& w, const Value& v, std::string* scratch) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(*v.AsBool());
      break;
    case Value::Kind::kInt:
      w.Int(*v.AsInt());
      break;
    case Value::Kind::kUint:
      w.Uint(*v.AsUint());
      break;
    case Value::Kind::kDouble:
      w.Double(*v.AsDouble());
      break;
    // Both float kinds go out as a 64-bit float, and the readers in this file make a common::Float
    // of it. The difference between kDouble and kFloat therefore does not survive the spool.
    case Value::Kind::kFloat:
      w.Double(v.AsFloat()->value);
      break;
    case Value::Kind::kString:
      w.Text(*v.AsString());
      break;
    case Value::Kind::kTime:
      AppendTimeText(scratch, *v.AsTime());
      // Cuts off the two quotes AppendTimeText leaves, as the writer adds its own framing. No mark
      // says that this was a time, so it is read back as a plain string.
      w.Text(std::string_view(*scratch).substr(1, scratch->size() - 2));
      break;
    case Value::Kind::kList: {
      const List& l = *v.AsList();
      w.BeginArray(l.size());
      for (const Value& e : l) SKARVEL_RETURN_IF_ERROR(WriteValue(w, e, scratch));
      w.EndArray();
      break;
    }
    case Value::Kind::kMap:
      // A map still held as JSON text is streamed from that text, which spares building its tree.
      // This must come before AsMap, which is for maps held as members.
      if (const RawJson* raw = v.AsRaw()) {
        if (RawWriter<W>(&w, *raw).Write()) break;
        return platform::Status::Invalid("raw JSON object does not parse");
      }
      return WriteMap(w, *v.AsMap(), scratch);
  }
  return platform::Status::OK();
}

template <typename W>
platform::Status WriteMap(W& w, const MapStr& m, std::string* scratch) {
  w.BeginMap(m.size());
  for (const auto& [k, v] : m) {
    w.Key(k);
    SKARVEL_RETURN_IF_ERROR(WriteValue(w, v, scratch));
  }
  w.EndMap();
  return platform::Status::OK();
}

// Writes the entry map the readers expect. The 4 must match the keys written below, because CBOR
// stores it as the length. Of the flags only FlagGuaranteed is kept, and a missing Meta is written
// as null so that it does not come back as an empty map.
template <typename W>
platform::Status WriteEntry(W& w, const publisher::Event& e) {
  std::string scratch;
  w.BeginMap(4);
  w.Key("Timestamp");
  w.Int(e.content.timestamp.UnixNanos());
  w.Key("Flags");
  w.Uint(e.flags & publisher::FlagGuaranteed);
  w.Key("Meta");
  if (e.content.meta) {
    SKARVEL_RETURN_IF_ERROR(WriteMap(w, *e.content.meta, &scratch));
  } else {
    w.Null();
  }
  w.Key("Fields");
  SKARVEL_RETURN_IF_ERROR(WriteMap(w, e.content.fields, &scratch));
  w.EndMap();
  return platform::Status::OK();
}

// The JSON twin of WriteEntry: same keys in the same order, null for a missing Meta. The masked
// flags are written as one character, which works only while FlagGuaranteed is at most 9.
platform::Status WriteJsonEntry(std::string* out, const publisher::Event& e) {
  char digits[24];
  out->append("{\"Timestamp\":");
  auto r = std::to_chars(digits, digits + sizeof digits, e.content.timestamp.UnixNanos());
  out->append(digits, r.ptr);
  out->append(",\"Flags\":");
  out->push_back(static_cast<char>('0' + (e.flags & publisher::FlagGuaranteed)));
  out->append(",\"Meta\":");
  if (e.content.meta) {
    SKARVEL_RETURN_IF_ERROR(common::AppendJson(out, *e.content.meta));
  } else {
    out->append("null");
  }
  out->append(",\"Fields\":");
  SKARVEL_RETURN_IF_ERROR(common::AppendJson(out, e.content.fields));
  out->push_back('}');
  return platform::Status::OK();
}

// Builds the event from the parser's events. The entry's own keys go into the event; any other
// key of the entry is skipped.
class EntryBuilder {
 public:
  using json = nlohmann::json;

  // Fills *out while parsing, so after a failure the event may be partly set and must be thrown
  // away. Each callback returns false to stop the parser. stack_ holds one frame per open
  // container, the entry itself at the bottom.
  explicit EntryBuilder(publisher::Event* out) : out_(out) {}

  bool null() { return Scalar(Value()); }
  bool boolean(bool b) { return Scalar(Value(b)); }
  bool number_integer(json::number_integer_t v) { return Scalar(Value(static_cast<int64_t>(v))); }
  // nlohmann reports non-negative JSON integers here and negative ones through number_integer.
  // Folding what fits into int64 gives both the same kind, which AfterValue relies on when it
  // reads Timestamp and Flags with AsInt.
  bool number_unsigned(json::number_unsigned_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Scalar(Value(static_cast<int64_t>(v)));
    }
    return Scalar(Value(static_cast<uint64_t>(v)));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return Scalar(Value(common::Float{v}));
  }
  bool string(json::string_t& s) { return Scalar(Value(std::move(s))); }
  bool binary(json::binary_t& b) { return Scalar(Value(std::string(b.begin(), b.end()))); }
  bool start_object(std::size_t) {
    if (stack_.empty()) {
      if (done_) return Fail("more than one entry");
      stack_.push_back(Frame{true, nullptr, nullptr, {}});
      return true;
    }
    // The entry's own frame is on the stack too, so 1000 containers may be nested below the entry
    // and the next one is refused. CborReader's depth count, which starts at 1 for Fields and
    // Meta, draws the line at the same place.
    if (stack_.size() > kMaxDepth) return Fail("nesting too deep");
    Value* slot = Slot();
    MapStr& m = slot->EmplaceMap();
    stack_.push_back(Frame{false, &m, nullptr, {}});
    return true;
  }
  // The key stays in the frame until its value is complete, because AfterValue needs the entry's
  // key only after a whole nested map has been read.
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    return AfterValue();
  }
  bool start_array(std::size_t) {
    if (stack_.empty()) return Fail("entry is not an object");
    if (stack_.size() > kMaxDepth) return Fail("nesting too deep");
    Value* slot = Slot();
    List& l = slot->EmplaceList();
    stack_.push_back(Frame{false, nullptr, &l, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return AfterValue();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return Fail(ex.what());
  }

  // True once the entry's closing brace was seen and no callback failed; input that ends early
  // leaves done_ false.
  bool done() const { return done_ && !has_error_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool entry;
    MapStr* map;
    List* list;
    std::string key;
  };

  // Keeps the first reason, so a later report from the parser cannot hide the actual cause.
  bool Fail(std::string why) {
    if (!has_error_) error_ = std::move(why);
    has_error_ = true;
    return false;
  }

  bool Scalar(Value v) {
    if (stack_.empty()) return Fail("entry is not an object");
    *Slot() = std::move(v);
    return AfterValue();
  }

  // Where the next value goes. Pointers into the containers stay valid: a container grows only
  // while it is the innermost one.
  Value* Slot() {
    Frame& f = stack_.back();
    if (f.entry) return &entry_value_;
    if (f.list) return &f.list->emplace_back();
    MapStr& m = *f.map;
    // Keys written by this file come in order, so they can be appended without a search. For the
    // order a, c, b the first two are appended and b goes through operator[], which finds its
    // place.
    if (m.empty() || (m.end() - 1)->first < f.key) return &m.AppendOrdered(std::move(f.key));
    return &m[f.key];  // out of order or repeated: the last one counts
  }

  // Runs after each finished value but acts only when the entry's frame is the sole one left, that
  // is, when a direct member of the entry is complete. Values inside Meta or Fields are already in
  // their containers by then. For example, in {"Flags":1} the 1 lands in entry_value_ and is moved
  // from there into the event.
  bool AfterValue() {
    if (stack_.size() != 1 || !stack_.back().entry) return true;
    const std::string& k = stack_.back().key;
    Value v = std::move(entry_value_);
    entry_value_ = Value();
    if (k == "Timestamp") {
      if (const int64_t* i = v.AsInt()) {
        out_->content.timestamp = common::Time::FromUnixNanos(*i).Local();
        return true;
      }
      return Fail("Timestamp is not an integer");
    }
    if (k == "Flags") {
      if (const int64_t* i = v.AsInt()) {
        out_->flags = static_cast<publisher::EventFlags>(*i & publisher::FlagGuaranteed);
        return true;
      }
      return Fail("Flags is not an integer");
    }
    if (k == "Meta" || k == "Fields") {
      // Null is accepted for both: Fields becomes an empty map and Meta becomes absent. Any other
      // kind that is not a map fails the record.
      MapStr* m = v.is_null() ? nullptr : v.AsMap();
      if (m == nullptr && !v.is_null()) return Fail(k + " is not a map");
      if (k == "Fields") {
        out_->content.fields = m ? std::move(*m) : MapStr();
      } else if (m) {
        out_->content.meta = std::move(*m);
      } else {
        out_->content.meta.reset();
      }
    }
    return true;
  }

  publisher::Event* out_;
  std::vector<Frame> stack_;
  Value entry_value_;
  bool done_ = false;
  bool has_error_ = false;
  std::string error_;
};

// Reads CBOR records straight into the event: the hot path of the output side. Reads every
// well-formed item (definite and indefinite lengths, tags are skipped); map keys must be text.
class CborReader {
 public:
  // Keeps pointers into `in` without copying, so the record's bytes must stay in place until
  // ReadEntry returns.
  explicit CborReader(std::string_view in)
      : begin_(reinterpret_cast<const uint8_t*>(in.data())), p_(begin_), end_(begin_ + in.size()) {}

  // Reads the entry's pairs in whatever order they come. Fields and Meta are read directly into
  // the event; other values go into a temporary that is used for Timestamp and Flags and dropped
  // for unknown keys. Fields must be a map here, whereas Meta may also be null, the byte f6. On
  // failure the event may be partly filled.
  platform::Status ReadEntry(publisher::Event* out) {
    uint8_t major, info;
    uint64_t n;
    if (!Head(&major, &info, &n)) return Error();
    if (major != 5) return Fail("entry is not an object");
    for (uint64_t i = 0; info == 31 || i < n; ++i) {
      if (info == 31 && Break()) break;
      std::string key;
      if (!ReadKey(&key)) return Error();
      Value v;
      bool ok = true;
      if (key == "Fields") {
        ok = ReadMapInto(&out->content.fields, 1);
      } else if (key == "Meta") {
        if (p_ < end_ && *p_ == 0xf6) {
          ++p_;
          out->content.meta.reset();
        } else {
          out->content.meta.emplace();
          ok = ReadMapInto(&*out->content.meta, 1);
        }
      } else {
        ok = ReadValue(&v, 1);
      }
      if (!ok) return Error();
      if (key == "Timestamp" || key == "Flags") {
        const int64_t* x = v.AsInt();
        if (x == nullptr) return Fail(key + " is not an integer");
        if (key == "Timestamp") {
          out->content.timestamp = common::Time::FromUnixNanos(*x).Local();
        } else {
          out->flags = static_cast<publisher::EventFlags>(*x & publisher::FlagGuaranteed);
        }
      }
    }
    // The record must hold exactly one entry; leftover bytes mean that its length or contents are
    // damaged.
    if (p_ != end_) return Fail("bytes after the entry");
    return platform::Status::OK();
  }

 private:
  platform::Status Error() const {
    return platform::Status::Invalid("parse error at byte " + std::to_string(at_) + ": " + why_);
  }
  platform::Status Fail(std::string why) {
    Mark(std::move(why));
    return Error();
  }
  // Records the first reason and the read position at that moment, and returns false so that
  // callers can return it directly. By then Head may have consumed the item's header, so the
  // reported byte can lie just past it.
  bool Mark(std::string why) {
    if (why_.empty()) {
      why_ = std::move(why);
      at_ = static_cast<size_t>(p_ - begin_);
    }
    return false;
  }

  // The initial byte and its argument; info 31 is an indefinite length (arg 0).
  bool Head(uint8_t* major, uint8_t* info, uint64_t* arg) {
    // Undoes CborWriter::Head: 19 01 f4 gives major 0, info 25 and argument 500. For floats the
    // argument is the raw bit pattern, which ReadSimple interprets. The length check comes before
    // any argument byte is read.
    if (p_ >= end_) return Mark("unexpected end of input");
    const uint8_t b = *p_++;
    *major = b >> 5;
    *info = b & 31;
    if (*info < 24) {
      *arg = *info;
      return true;
    }
    if (*info == 31) {
      *arg = 0;
      return true;
    }
    if (*info > 27) return Mark("reserved additional information");
    const int len = 1 << (*info - 24);
    if (end_ - p_ < len) return Mark("unexpected end of input");
    uint64_t v = 0;
    for (int i = 0; i < len; ++i) v = (v << 8) | *p_++;
    *arg = v;
    return true;
  }
  // Consumes the break that ends an indefinite container.
  bool Break() {
    if (p_ < end_ && *p_ == 0xff) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Room(uint64_t n) {
    // Compares n with the bytes left rather than computing p_ + n, which could overflow for a
    // length near 2^64. Callers must check here before using n as a size.
    if (static_cast<uint64_t>(end_ - p_) < n) return Mark("unexpected end of input");
    return true;
  }

  bool ReadString(uint8_t major, uint8_t info, uint64_t n, std::string* out) {
    if (info != 31) {
      if (!Room(n)) return false;
      out->assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
      p_ += n;
      return true;
    }
    // An indefinite string is a run of chunks up to the break byte. Each chunk must be of the same
    // major type and have a definite length, so chunks cannot nest.
    out->clear();
    while (!Break()) {
      uint8_t m, i;
      uint64_t len;
      if (!Head(&m, &i, &len)) return false;
      if (m != major || i == 31) return Mark("bad chunk of an indefinite string");
      if (!Room(len)) return false;
      out->append(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
      p_ += len;
    }
    return true;
  }

  bool ReadKey(std::string* key) {
    uint8_t major, info;
    uint64_t n;
    if (!Head(&major, &info, &n)) return false;
    if (major != 3) return Mark("map key is not a string");
    return ReadString(major, info, n, key);
  }

  bool ReadMapInto(MapStr* m, int depth) {
    uint8_t major, info;
    uint64_t n;
    if (!Head(&major, &info, &n)) return false;
    if (major != 5) return Mark("expected a map");
    return ReadMapBody(m, info, n, depth);
  }

  bool ReadMapBody(MapStr* m, uint8_t info, uint64_t n, int depth) {
    if (depth > static_cast<int>(kMaxDepth)) return Mark("nesting too deep");
    // Every pair takes at least two bytes.
    if (info != 31) m->reserve(static_cast<size_t>(std::min<uint64_t>(n, (end_ - p_) / 2)));
    // Reused for all pairs. It may have been moved from in the previous round, which is harmless
    // because ReadString assigns or clears it before adding bytes.
    std::string key;
    for (uint64_t i = 0; info == 31 || i < n; ++i) {
      if (info == 31 && Break()) break;
      if (!ReadKey(&key)) return false;
      Value* slot;
      if (m->empty() || (m->end() - 1)->first < key) {
        slot = &m->AppendOrdered(std::move(key));
      } else {
        slot = &(*m)[key];  // out of order or repeated: the last one counts
      }
      if (!ReadValue(slot, depth + 1)) return false;
    }
    return true;
  }

  bool ReadValue(Value* v, int depth) {
    uint8_t major, info;
    uint64_t n;
    if (!Head(&major, &info, &n)) return false;
    switch (major) {
      case 0:
        if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          *v = static_cast<int64_t>(n);
        } else {
          *v = n;
        }
        return true;
      case 1:
        // CBOR's negatives reach down to -2^64. Up to an argument of 2^63 - 1 the result fits
        // int64, the last being the int64 minimum; beyond that it becomes a float and may lose
        // precision.
        if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          *v = -1 - static_cast<int64_t>(n);
        } else {
          *v = common::Float{-1.0 - static_cast<double>(n)};
        }
        return true;
      case 2:
      case 3:
        return ReadString(major, info, n, &v->EmplaceString(""));
      case 4: {
        if (depth > static_cast<int>(kMaxDepth)) return Mark("nesting too deep");
        List& l = v->EmplaceList();
        // An item takes at least one byte, so the reservation is capped by the bytes left. A
        // damaged count of a billion with 10 bytes remaining reserves 10 places, and the loop then
        // fails at the end of the input.
        if (info != 31) l.reserve(static_cast<size_t>(std::min<uint64_t>(n, end_ - p_)));
        for (uint64_t i = 0; info == 31 || i < n; ++i) {
          if (info == 31 && Break()) break;
          if (!ReadValue(&l.emplace_back(), depth + 1)) return false;
        }
        return true;
      }
      case 5:
        return ReadMapAsRaw(v, info, n, depth);
      case 6:
        return ReadValue(v, depth);  // the tagged item as it is
      default:
        return ReadSimple(v, info, n);
    }
  }

  // A nested map becomes a map kept as JSON text (Value::RawObject), read the way a normalised
  // event's maps are (floats as Float, nulls kept): most of them are only ever written out again,
  // and one text costs far less to make and to free than a tree of values. A map that JSON text
  // cannot carry unchanged (a NaN or infinite float, a string that is no UTF-8) is read as a map
  // instead.
  bool ReadMapAsRaw(Value* v, uint8_t info, uint64_t n, int depth) {
    // The position just after the map's header. Together with info and n, which the caller has
    // already read, it is all that is needed to read the body a second time.
    const uint8_t* body = p_;
    std::string text;
    text.reserve(128);
    unfit_ = false;
    if (MapToJson(&text, info, n, depth)) {
      *v = Value::RawObject(std::move(text), /*int64_or_float=*/false);
      v->AsRaw()->MarkGeneric(/*keep_null=*/true);
      return true;
    }
    // Without unfit_ the bytes themselves are malformed and Mark has noted why, so a second
    // attempt would fail as well. An unfit value records no reason, which leaves why_ free for an
    // error found on the second read.
    if (!unfit_) return false;
    p_ = body;
    // Nested maps met on this second read try JSON text again on their own. Only the maps that
    // enclose the unfit value become trees; their other nested maps stay text.
    return ReadMapBody(&v->EmplaceMap(), info, n, depth);
  }

  // Copies the pairs in the order they are stored and keeps repeated keys. Sorting and choosing
  // the last of equal keys is left to whoever reads the text, as RawWriter does.
  bool MapToJson(std::string* out, uint8_t info, uint64_t n, int depth) {
    if (depth > static_cast<int>(kMaxDepth)) return Mark("nesting too deep");
    out->push_back('{');
    for (uint64_t i = 0; info == 31 || i < n; ++i) {
      if (info == 31 && Break()) break;
      uint8_t major, key_info;
      uint64_t len;
      if (!Head(&major, &key_info, &len)) return false;
      if (major != 3) return Mark("map key is not a string");
      if (i > 0) out->push_back(',');
      if (!StringToJson(out, major, key_info, len)) return false;
      out->push_back(':');
      if (!ValueToJson(out, depth + 1)) return false;
    }
    out->push_back('}');
    return true;
  }

  bool StringToJson(std::string* out, uint8_t major, uint8_t info, uint64_t n) {
    std::string_view s;
    if (info != 31) {
      if (!Room(n)) return false;
      s = std::string_view(reinterpret_cast<const char*>(p_), n);
      p_ += n;
    } else {
      if (!ReadString(major, info, n, &scratch_)) return false;
      // The view points into scratch_, which the next indefinite string overwrites, so it must be
      // used up before this method returns.
      s = scratch_;
    }
    // JSON text would replace bytes that are no UTF-8: such a map is read as a map instead.
    if (!IsUtf8(s)) {
      unfit_ = true;
      return false;
    }
    common::AppendJsonString(out, s);
    return true;
  }

  bool ValueToJson(std::string* out, int depth) {
    uint8_t major, info;
    uint64_t n;
    if (!Head(&major, &info, &n)) return false;
    char digits[24];
    switch (major) {
      case 0:
        out->append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
        return true;
      case 1:
        if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          const int64_t x = -1 - static_cast<int64_t>(n);
          out->append(digits, std::to_chars(digits, digits + sizeof digits, x).ptr);
          return true;
        }
        return FloatToJson(out, -1.0 - static_cast<double>(n));
      case 2:
      case 3:
        return StringToJson(out, major, info, n);
      case 4: {
        if (depth > static_cast<int>(kMaxDepth)) return Mark("nesting too deep");
        out->push_back('[');
        for (uint64_t i = 0; info == 31 || i < n; ++i) {
          if (info == 31 && Break()) break;
          if (i > 0) out->push_back(',');
          if (!ValueToJson(out, depth + 1)) return false;
        }
        out->push_back(']');
        return true;
      }
      case 5:
        return MapToJson(out, info, n, depth);
      case 6:
        return ValueToJson(out, depth);
      default: {
        // Simple values and floats go through ReadSimple, so both reading paths accept the same
        // set and treat undefined as null.
        Value v;
        if (!ReadSimple(&v, info, n)) return false;
        if (const bool* b = v.AsBool()) {
          out->append(*b ? "true" : "false");
        } else if (const common::Float* f = v.AsFloat()) {
          return FloatToJson(out, f->value);
        } else {
          out->append("null");
        }
        return true;
      }
    }
  }

  // Most strings are ASCII, which needs no further check (a call into the validator costs more
  // than the short strings of an event).
  static bool IsUtf8(std::string_view s) {
    // OR-ing all bytes leaves the top bit set if any byte has it. "abc" stays below 0x80 and
    // passes at once, while a two-byte character such as c3 a9 gives eb and goes to the validator.
    unsigned char any = 0;
    for (unsigned char c : s) any |= c;
    return any < 0x80 || simdjson::validate_utf8(s.data(), s.size());
  }

  bool FloatToJson(std::string* out, double d) {
    if (!std::isfinite(d)) {
      unfit_ = true;
      return false;
    }
    // The shortest text that reads back to the same double, with a fraction or an exponent so
    // that it reads back as a float and not as an integer.
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    out->append(buf, end);
    // to_chars writes 1.0 as "1", which would read back as an integer, so it becomes "1.0". "0.5"
    // and "1e+22" already show that they are floats and stay as they are.
    if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
      out->append(".0");
    }
    return true;
  }

  // Interprets an item of major type 7, with `bits` as Head's argument. Half and single floats are
  // widened to double, which loses nothing. Info 31 is the break byte standing where a value was
  // due.
  bool ReadSimple(Value* v, uint8_t info, uint64_t bits) {
    switch (info) {
      case 20:
        *v = false;
        return true;
      case 21:
        *v = true;
        return true;
      case 22:
      case 23:  // undefined
        *v = Value();
        return true;
      case 25:
        *v = common::Float{HalfToDouble(static_cast<uint16_t>(bits))};
        return true;
      case 26: {
        const uint32_t b = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &b, sizeof f);
        *v = common::Float{f};
        return true;
      }
      case 27: {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        *v = common::Float{d};
        return true;
      }
      case 31:
        return Mark("unexpected break");
      default:
        return Mark("unsupported simple value");
    }
  }

  // Computes the value from the fields of a 16-bit float: 1 sign, 5 exponent and 10 mantissa bits.
  // 3c00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1. Exponent 0 has no implied leading
  // bit, so 0001 is 2^-24. Exponent 31 is infinity, or NaN if the mantissa is not 0.
  static double HalfToDouble(uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double val;
    if (exp == 0) {
      val = std::ldexp(mant, -24);
    } else if (exp != 31) {
      val = std::ldexp(mant + 1024, exp - 25);
    } else {
      val = mant == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
    }
    return (h & 0x8000) ? -val : val;
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  std::string why_;
  size_t at_ = 0;
  bool unfit_ = false;   // the map being read as JSON text holds what JSON cannot carry
  std::string scratch_;  // pieces of indefinite strings
};

}  // namespace

// The returned view points into buf_ and holds only until the next Encode or Reset. A failed call
// leaves a partial record in buf_, which the next call clears before writing.
platform::Result<std::string_view> Encoder::Encode(const publisher::Event& event) {
  buf_.clear();
  buf_.push_back(static_cast<char>(codec_));
  platform::Status st;
  switch (codec_) {
    case Codec::kJSON:
      st = WriteJsonEntry(&buf_, event);
      break;
    case Codec::kUBJSON: {
      UbjsonWriter w(&buf_);
      st = WriteEntry(w, event);
      break;
    }
    case Codec::kCBOR: {
      CborWriter w(&buf_);
      st = WriteEntry(w, event);
      break;
    }
  }
  if (!st.ok()) return st;
  return std::string_view(buf_);
}

void Encoder::Reset() {
  buf_.clear();
  // The buffer is normally kept for the next event. Above 1 MiB it is offered back, so that one
  // huge event does not hold its memory for as long as the encoder lives.
  if (buf_.capacity() > (size_t{1} << 20)) buf_.shrink_to_fit();
}

platform::Result<publisher::Event> Decode(std::string_view record) {
  if (record.empty()) return platform::Status::Invalid("empty record");
  nlohmann::json::input_format_t format;
  switch (static_cast<uint8_t>(record[0])) {
    case static_cast<uint8_t>(Codec::kJSON):
      format = nlohmann::json::input_format_t::json;
      break;
    case static_cast<uint8_t>(Codec::kUBJSON):
      format = nlohmann::json::input_format_t::ubjson;
      break;
    // CBOR is finished here without nlohmann; the other two codecs only choose the format and
    // share the code after the switch.
    case static_cast<uint8_t>(Codec::kCBOR): {
      publisher::Event event;
      SKARVEL_RETURN_IF_ERROR(CborReader(record.substr(1)).ReadEntry(&event));
      return event;
    }
    default:
      return platform::Status::Invalid("unknown codec type '" +
                                       std::to_string(static_cast<uint8_t>(record[0])) + "'");
  }
  publisher::Event event;
  EntryBuilder builder(&event);
  const char* first = record.data() + 1;
  const char* last = record.data() + record.size();
  bool ok = false;
  try {
    // In strict mode, bytes after the entry are an error too, as in CborReader. Exceptions that
    // leave the parser or the builder become a status, so the caller handles an unreadable record
    // through the result alone.
    ok = nlohmann::json::sax_parse(first, last, &builder, format, /*strict=*/true);
  } catch (const std::exception& e) {
    return platform::Status::Invalid(e.what());
  }
  if (!ok || !builder.done()) {
    return platform::Status::Invalid(builder.error().empty() ? "incomplete entry"
                                                             : builder.error());
  }
  return event;
}

}  // namespace torva::publisher::queue::spool
