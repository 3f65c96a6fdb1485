#include "libtorva/common/json_decoder.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "libtorva/common/json_fields.h"

namespace torva::common {
namespace {

// Deeper documents are refused rather than risking the stack.
constexpr int kMaxDepth = 512;

platform::Status Failure(simdjson::error_code e) {
  return platform::Status::Invalid(std::string("invalid JSON: ") + simdjson::error_message(e));
}

using json_fields::Field;

// Builds values from the parsed document. Keys are sorted before any value is built, so that every
// entry is appended to its map in final order and no value is ever moved. `fields` is a stack
// shared by all levels of one document. Values are built in place, into null values.
class TreeBuilder {
 public:
  // Values are built into null slots: constructing in place skips the move-assignment's dispatch
  // on both kinds.
  template <typename T>
  static void Place(Value* out, T x) {
    std::destroy_at(out);
    std::construct_at(out, x);
  }

  TreeBuilder(std::vector<Field>* fields, bool int64_or_float)
      : fields_(fields), int64_or_float_(int64_or_float) {}

  // False when the document nests deeper than kMaxDepth.
  bool Read(simdjson::dom::element el, Value* out, int depth) {
    using simdjson::dom::element_type;
    if (depth > kMaxDepth) return false;
    switch (el.type()) {
      case element_type::OBJECT:
        return ReadObject(el.get_object().value_unsafe(), &out->EmplaceMap(), depth);
      case element_type::ARRAY: {
        simdjson::dom::array arr = el.get_array().value_unsafe();
        List& l = out->EmplaceList();
        l.reserve(arr.size());
        for (auto item : arr) {
          if (!Read(item, &l.emplace_back(), depth + 1)) return false;
        }
        return true;
      }
      case element_type::STRING:
        out->EmplaceString(el.get_string().value_unsafe());
        return true;
      case element_type::INT64:
        Place(out, el.get_int64().value_unsafe());
        return true;
      case element_type::UINT64: {
        // The parser gives this form only to integers beyond int64.
        uint64_t u = el.get_uint64().value_unsafe();
        if (int64_or_float_) {
          Place(out, static_cast<double>(u));
        } else {
          Place(out, u);
        }
        return true;
      }
      case element_type::DOUBLE:
        Place(out, el.get_double().value_unsafe());
        return true;
      case element_type::BOOL:
        Place(out, el.get_bool().value_unsafe());
        return true;
      case element_type::NULL_VALUE:
        // Already null.
        return true;
    }
    return true;
  }

 private:
  bool ReadObject(simdjson::dom::object obj, MapStr* m, int depth) {
    const size_t start = json_fields::PushSorted(obj, fields_);
    const size_t end = fields_->size();
    m->reserve(end - start);
    bool ok = true;
    for (size_t i = start; i < end && ok; ++i) {
      // Index, not reference: nested objects grow the shared stack.
      Field f = (*fields_)[i];
      // Equal keys are adjacent and in document order; the last one wins.
      Value* slot;
      if (i > start && (*fields_)[i - 1].first == f.first) {
        slot = &(m->end() - 1)->second;
        *slot = Value();
      } else {
        slot = &m->AppendKey(f.first);
      }
      ok = Read(f.second, slot, depth + 1);
    }
    fields_->resize(start);
    return ok;
  }

  std::vector<Field>* fields_;
  bool int64_or_float_;
};

// The slow path for documents the fast parser refuses for their numbers alone (integers beyond
// 64 bits): read them as doubles, as JSON readers commonly do.
platform::Status FromNlohmann(const nlohmann::json& j, Value* out, int depth, bool int64_or_float) {
  if (depth > kMaxDepth) return platform::Status::Invalid("invalid JSON: nesting too deep");
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      MapStr m;
      m.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        Value v;
        SKARVEL_RETURN_IF_ERROR(FromNlohmann(it.value(), &v, depth + 1, int64_or_float));
        m.Set(it.key(), std::move(v));
      }
      *out = std::move(m);
      return platform::Status::OK();
    }
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& item : j)
        SKARVEL_RETURN_IF_ERROR(FromNlohmann(item, &l.emplace_back(), depth + 1, int64_or_float));
      *out = std::move(l);
      return platform::Status::OK();
    }
    case nlohmann::json::value_t::string:
      *out = j.get_ref<const std::string&>();
      return platform::Status::OK();
    case nlohmann::json::value_t::boolean:
      *out = j.get<bool>();
      return platform::Status::OK();
    case nlohmann::json::value_t::number_integer:
      *out = j.get<int64_t>();
      return platform::Status::OK();
    case nlohmann::json::value_t::number_unsigned: {
      // Every non-negative integer takes this form here.
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *out = static_cast<int64_t>(u);
      } else if (int64_or_float) {
        *out = static_cast<double>(u);
      } else {
        *out = u;
      }
      return platform::Status::OK();
    }
    case nlohmann::json::value_t::number_float: {
      double d = j.get<double>();
      if (!std::isfinite(d)) return platform::Status::Invalid("invalid JSON: number out of range");
      *out = d;
      return platform::Status::OK();
    }
    case nlohmann::json::value_t::null:
      *out = Value();
      return platform::Status::OK();
    default:
      return Failure(simdjson::INCORRECT_TYPE);
  }
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, so that text with stray bytes
// still decodes (as it does in the encoder).
std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t len = 1;
    unsigned char c = p[i];
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
    };
    bool ok = true;
    if (c < 0x80) {
    } else if (c >= 0xC2 && c <= 0xDF) {
      ok = cont(1), len = 2;
    } else if (c == 0xE0) {
      ok = cont(1, 0xA0) && cont(2), len = 3;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      ok = cont(1) && cont(2), len = 3;
    } else if (c == 0xED) {
      ok = cont(1, 0x80, 0x9F) && cont(2), len = 3;
    } else if (c == 0xF0) {
      ok = cont(1, 0x90) && cont(2) && cont(3), len = 4;
    } else if (c >= 0xF1 && c <= 0xF3) {
      ok = cont(1) && cont(2) && cont(3), len = 4;
    } else if (c == 0xF4) {
      ok = cont(1, 0x80, 0x8F) && cont(2) && cont(3), len = 4;
    } else {
      ok = false;
    }
    if (ok) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Raw maps are kept for ordinary log lines; longer texts are built at once, so that no thread
// keeps a parser sized for a huge line to encode them.
constexpr size_t kMaxRawText = 64 * 1024;

// True when the parsed text may stay a raw map: an object of two or more members (a lone member
// costs little to build) that nests no deeper than the tree builder allows. A value at depth d
// sits inside d brackets, so a text with at most kMaxDepth opening brackets is within the limit.
bool CanStayRaw(std::string_view json, simdjson::dom::element root) {
  if (json.size() > kMaxRawText || !root.is_object()) return false;
  if (root.get_object().value_unsafe().size() < 2) return false;
  if (json.size() <= static_cast<size_t>(kMaxDepth)) return true;
  const auto brackets =
      std::count_if(json.begin(), json.end(), [](char c) { return c == '{' || c == '['; });
  return brackets <= kMaxDepth;
}

}  // namespace

struct JsonDecoder::Impl {
  // The DOM parser dispatches to the best SIMD kernel of the running CPU.
  simdjson::dom::parser parser;
  std::string buffer;         // the input with simdjson's padding room
  std::vector<Field> fields;  // scratch of the tree builder

  platform::Result<Value> Run(std::string_view json, DecodeOptions options) {
    const bool first_value_only = options.first_value_only;
    simdjson::dom::element root;
    // A text that may stay a raw map is parsed in the padded copy the raw map will keep.
    std::string own;
    simdjson::error_code e;
    std::string_view parsed;  // the text the parser read last
    if (options.lazy_objects && json.size() <= kMaxRawText) {
      own.reserve(json.size() + RawJson::kPadding);
      own.assign(json);
      e = parser.parse(own.data(), own.size(), /*realloc_if_needed=*/false).get(root);
      parsed = own;
    } else {
      e = Parse(json).get(root);
      parsed = buffer;
    }
    const bool repaired = e == simdjson::UTF8_ERROR;
    if (repaired) {
      e = Parse(SanitizeUtf8(json)).get(root);
      parsed = buffer;
    }
    Value out;
    if (e && e != simdjson::UTF8_ERROR && first_value_only) {
      // Perhaps a valid first value followed by other text: read just that value.
      std::istringstream in{std::string(parsed)};
      nlohmann::json j;
      try {
        in >> j;
      } catch (const nlohmann::json::exception&) {
        return Failure(e);
      }
      SKARVEL_RETURN_IF_ERROR(FromNlohmann(j, &out, 0, options.int64_or_float));
      return out;
    }
    if (e == simdjson::NUMBER_ERROR) {
      // Documents with a big integer.
      auto j = nlohmann::json::parse(parsed.begin(), parsed.end(), nullptr,
                                     /*allow_exceptions=*/false);
      if (j.is_discarded()) return Failure(e);
      SKARVEL_RETURN_IF_ERROR(FromNlohmann(j, &out, 0, options.int64_or_float));
      return out;
    }
    if (e) return Failure(e);
    if (options.lazy_objects && !repaired && CanStayRaw(json, root)) {
      return Value::RawObject(std::move(own), options.int64_or_float);
    }
    if (!TreeBuilder(&fields, options.int64_or_float).Read(root, &out, 0)) {
      fields.clear();
      return platform::Status::Invalid("invalid JSON: nesting too deep");
    }
    return out;
  }

  simdjson::simdjson_result<simdjson::dom::element> Parse(std::string_view json) {
    buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    buffer.assign(json);
    return parser.parse(buffer.data(), buffer.size(), /*realloc_if_needed=*/false);
  }
};

JsonDecoder::JsonDecoder() : impl_(std::make_unique<Impl>()) {}
JsonDecoder::~JsonDecoder() = default;

platform::Result<Value> JsonDecoder::Decode(std::string_view json, DecodeOptions options) {
  return impl_->Run(json, options);
}

platform::Status JsonDecoder::DecodeObject(std::string_view json, MapStr* out,
                                           DecodeOptions options) {
  out->clear();
  SKARVEL_ASSIGN_OR_RETURN(Value v, impl_->Run(json, options));
  MapStr* m = v.AsMap();
  if (m == nullptr) {
    return platform::Status::Invalid("invalid JSON: expected an object but got " +
                                     std::string(v.TypeName()));
  }
  *out = std::move(*m);
  return platform::Status::OK();
}

}  // namespace torva::common
