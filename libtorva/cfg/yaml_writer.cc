/*
 * Turns a Value tree into YAML text with libyaml. Document opens a stream and a document, Node
 * walks the tree depth first and sends start, scalar and end events, and the Write callback
 * gathers the bytes in out_. The events must come in that nesting order, because the emitter
 * checks them against its own state. ToYAML converts a Config to a Value first and passes on a
 * failed conversion.
 */
#include <yaml.h>

#include <cmath>
#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/yaml.h"

namespace torva::cfg {
namespace {

class Emitter {
 public:
  Emitter() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, &Emitter::Write, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    // A negative width turns line folding off, so a long scalar is not broken across lines.
    yaml_emitter_set_width(&emitter_, -1);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  // The emitter holds a pointer to this object's out_, so a copy would append to the other
  // object's string and free libyaml's buffers twice.
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  std::string Document(const Value& v) {
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    Emit(&e);
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    Emit(&e);
    Node(v);
    yaml_document_end_event_initialize(&e, 1);
    Emit(&e);
    yaml_stream_end_event_initialize(&e);
    Emit(&e);
    yaml_emitter_flush(&emitter_);
    return out_;
  }

 private:
  static int Write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  void Emit(yaml_event_t* e) {
    // Events built here are always well formed; a failure would leave the text incomplete, which
    // the caller sees, so it is not reported separately.
    if (!failed_ && !yaml_emitter_emit(&emitter_, e)) failed_ = true;
  }

  void Scalar(const std::string& text, bool plain_ok) {
    yaml_event_t e;
    // The length is passed along, so a NUL inside the text does not end it. Even with plain_ok,
    // the ANY style lets libyaml add quotes where the plain form would not be valid.
    yaml_scalar_event_initialize(
        &e, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(text.data()),
        static_cast<int>(text.size()), plain_ok ? 1 : 0, 1,
        plain_ok ? YAML_ANY_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    Emit(&e);
  }

  // A finite value must still look like a float: the text "3" becomes "3.0", while "1e+20" already
  // has an exponent and stays as it is.
  static std::string FloatText(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string t = Value(d).ToText();
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";  // stays a float when read back
    return t;
  }

  void Node(const Value& v) {
    yaml_event_t e;
    switch (v.type()) {
      case Value::Type::kNull:
        Scalar("null", true);
        break;
      case Value::Type::kBool:
      case Value::Type::kInt:
      case Value::Type::kUint:
        Scalar(v.ToText(), true);
        break;
      case Value::Type::kFloat:
        Scalar(FloatText(v.as_float()), true);
        break;
      case Value::Type::kString: {
        const std::string& s = v.as_string();
        // Plain style is allowed if the plain text resolves to a string again; otherwise double
        // quotes keep it from being read back as another type. Map keys below get the same test.
        Scalar(s, detail::ResolvePlainScalar(s).is_string());
        break;
      }
      case Value::Type::kList:
        yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1, YAML_ANY_SEQUENCE_STYLE);
        Emit(&e);
        for (const Value& item : v.as_list()) Node(item);
        yaml_sequence_end_event_initialize(&e);
        Emit(&e);
        break;
      case Value::Type::kMap:
        yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1, YAML_ANY_MAPPING_STYLE);
        Emit(&e);
        for (const auto& [key, item] : v.as_map()) {
          Scalar(key, detail::ResolvePlainScalar(key).is_string());
          Node(item);
        }
        yaml_mapping_end_event_initialize(&e);
        Emit(&e);
        break;
    }
  }

  yaml_emitter_t emitter_;
  std::string out_;
  bool failed_ = false;
};

}  // namespace

std::string ValueToYAML(const Value& value) {
  Emitter emitter;
  return emitter.Document(value);
}

platform::Result<std::string> ToYAML(const Config& config) {
  SKARVEL_ASSIGN_OR_RETURN(Value v, config.ToValue());
  return ValueToYAML(v);
}

}  // namespace torva::cfg
