/*
 * Runs a user script against events inside a Duktape heap. Compile turns script text into
 * bytecode; Session::New loads bytecode into a fresh heap, installs the Event constructor and the
 * prelude behind `require`, runs the top level, then stores `process` for Session::Process to call
 * on an event. The native functions find their Session through a pointer in the heap stash and
 * their event through a Wrapper pointer hidden on the event object. PushValue and ToValue copy
 * data between field values and script values. Session::Call runs the script code and turns its
 * outcome into a CallResult, with a panic recorded by a native function taking precedence over a
 * script error.
 */
#include "libtorva/processors/script/session.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/common/type_name.h"

namespace torva::processors::script {

// The event behind a script's event object. The session's own wrapper points at the event of the
// running call; one made by the `Event` constructor owns its event.
struct Wrapper {
  // Null in the session's own wrapper while no Process call runs, so the natives test it before
  // they dereference it.
  torva::Event* event = nullptr;
  // Filled by NewEvent, where `event` points into it. It stays empty in the session's wrapper,
  // whose event belongs to the caller of Process.
  std::unique_ptr<torva::Event> owned;
  // Set by Cancel, and by Run when a processor drops the event. Process clears it in the session's
  // wrapper before it calls the script.
  bool cancelled = false;
};

namespace {

// Hidden symbols are left out of property enumeration, so ToValue does not meet these pointers
// when it walks an object.
constexpr const char* kWrapperKey = DUK_HIDDEN_SYMBOL("wrapper");
// Holds the same pointer as kWrapperKey, but is set only by NewEvent, for FinalizeOwned to delete.
constexpr const char* kOwnedKey = DUK_HIDDEN_SYMBOL("owned");
constexpr const char* kHandleKey = DUK_HIDDEN_SYMBOL("processor");
constexpr const char* kSessionKey = "session";
// ToValue starts at depth 0, so depth 64 still converts and 65 fails. An object that contains
// itself therefore ends in an error instead of endless recursion.
constexpr int kMaxDepth = 64;

const char kPrelude[] =
#include "libtorva/processors/script/prelude.inc"
    ;

// New writes the stash entry before it runs any script code, so the natives can rely on finding
// it. The two pops remove the stash and the pointer value.
Session* SessionOf(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kSessionKey);
  auto* s = static_cast<Session*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return s;
}

// The wrapper of the event object at `idx`, or nullptr.
Wrapper* WrapperAt(duk_context* ctx, duk_idx_t idx) {
  // Reading a property of undefined or null would throw, so non-objects leave here. On an object
  // without the key the lookup gives undefined, which duk_get_pointer turns into nullptr.
  if (!duk_is_object(ctx, idx)) return nullptr;
  duk_get_prop_string(ctx, idx, kWrapperKey);
  auto* w = static_cast<Wrapper*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return w;
}

// Declared ahead because PushMap and PushValue call each other for nested maps.
void PushValue(duk_context* ctx, const common::Value& v);

void PushMap(duk_context* ctx, const common::MapStr& m) {
  duk_push_object(ctx);
  for (const auto& [key, value] : m) {
    PushValue(ctx, value);
    duk_put_prop_lstring(ctx, -2, key.data(), key.size());
  }
}

// Pushes exactly one value, whatever the kind; the callers' relative stack indices depend on that.
// Lists and maps are copied, so a script that changes the result does not change the event.
void PushValue(duk_context* ctx, const common::Value& v) {
  using Kind = common::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      duk_push_null(ctx);
      return;
    case Kind::kBool:
      duk_push_boolean(ctx, *v.AsBool());
      return;
    case Kind::kInt:
      // Script numbers are doubles, exact for integers up to 2^53 in size. Beyond that they round:
      // 9007199254740993 arrives as 9007199254740992.
      duk_push_number(ctx, static_cast<double>(*v.AsInt()));
      return;
    case Kind::kUint:
      duk_push_number(ctx, static_cast<double>(*v.AsUint()));
      return;
    case Kind::kDouble:
      duk_push_number(ctx, *v.AsDouble());
      return;
    case Kind::kFloat:
      duk_push_number(ctx, v.AsFloat()->value);
      return;
    case Kind::kString:
      duk_push_lstring(ctx, v.AsString()->data(), v.AsString()->size());
      return;
    case Kind::kTime:
      duk_get_global_string(ctx, "Date");
      // Date counts whole milliseconds. The floor rounds towards the past on both sides of the
      // epoch: 1500000 ns gives 1, and -1500000 ns gives -2.
      duk_push_number(ctx, std::floor(static_cast<double>(v.AsTime()->UnixNanos()) / 1e6));
      duk_new(ctx, 1);
      return;
    case Kind::kList: {
      // The returned index is absolute, so it still names the array after the recursive call has
      // pushed an item.
      duk_idx_t arr = duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const common::Value& item : *v.AsList()) {
        PushValue(ctx, item);
        duk_put_prop_index(ctx, arr, i++);
      }
      return;
    }
    case Kind::kMap:
      PushMap(ctx, *v.AsMap());
      return;
  }
  // Reached only for a kind outside the cases above; it keeps the promise of one pushed value.
  duk_push_null(ctx);
}

bool IsDate(duk_context* ctx, duk_idx_t idx) {
  // Pushing Date moves the top of the stack, so a negative index has to be made absolute first.
  idx = duk_normalize_index(ctx, idx);
  duk_get_global_string(ctx, "Date");
  const bool date = duk_instanceof(ctx, idx, -1) != 0;
  duk_pop(ctx);
  return date;
}

// The script value at `idx` as a field value.
platform::Result<common::Value> ToValue(duk_context* ctx, duk_idx_t idx, int depth = 0) {
  // The conversion leaves the value stack as it found it, on its error returns too, and the
  // recursion relies on this. Buffers, arrays, dates and event objects are all script objects, so
  // they are tested before the general property walk at the end.
  if (depth > kMaxDepth) return platform::Status::Invalid("value nested too deeply");
  idx = duk_normalize_index(ctx, idx);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL:
    case DUK_TYPE_NONE:
      return common::Value();
    case DUK_TYPE_BOOLEAN:
      return common::Value(duk_get_boolean(ctx, idx) != 0);
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, idx);
      // Whole numbers become integers: 3.0 is stored as the integer 3, while 2.5 stays a double.
      // NaN, the infinities and values beyond 2^53 also stay doubles, which keeps the cast within
      // the range of int64_t.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
        return common::Value(static_cast<int64_t>(d));
      }
      return common::Value(d);
    }
    case DUK_TYPE_STRING: {
      duk_size_t n = 0;
      const char* s = duk_get_lstring(ctx, idx, &n);
      return common::Value(std::string(s, n));
    }
    case DUK_TYPE_BUFFER: {
      duk_size_t n = 0;
      const char* s = static_cast<const char*>(duk_get_buffer_data(ctx, idx, &n));
      // An empty buffer can have a null data pointer, which must not reach the std::string
      // constructor.
      return common::Value(std::string(s ? s : "", n));
    }
    case DUK_TYPE_OBJECT:
      break;
    default:
      return platform::Status::Invalid("unsupported script value");
  }
  if (duk_is_function(ctx, idx)) return platform::Status::Invalid("functions cannot be stored");
  // Catches buffer objects such as a Uint8Array, which have the object type and so miss the plain
  // buffer case above.
  if (duk_is_buffer_data(ctx, idx)) {
    duk_size_t n = 0;
    const char* s = static_cast<const char*>(duk_get_buffer_data(ctx, idx, &n));
    return common::Value(std::string(s ? s : "", n));
  }
  if (duk_is_array(ctx, idx)) {
    common::List list;
    const duk_size_t n = duk_get_length(ctx, idx);
    list.reserve(n);
    for (duk_size_t i = 0; i < n; ++i) {
      duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(i));
      auto item = ToValue(ctx, -1, depth + 1);
      // Popped before the status check so that the error return leaves the stack balanced too.
      duk_pop(ctx);
      if (!item.ok()) return item.status();
      list.push_back(std::move(*item));
    }
    return common::Value(std::move(list));
  }
  if (IsDate(ctx, idx)) {
    // Calls getTime with the date as `this` and scales milliseconds to nanoseconds: 1500 ms
    // becomes 1500000000 ns.
    duk_get_prop_string(ctx, idx, "getTime");
    duk_dup(ctx, idx);
    duk_call_method(ctx, 0);
    const double ms = duk_get_number(ctx, -1);
    duk_pop(ctx);
    return common::Value(common::Time::FromUnixNanos(static_cast<int64_t>(ms * 1e6)));
  }
  // An event object stands for a copy of its fields. One whose wrapper has no current event falls
  // through and is converted from its own properties.
  if (Wrapper* w = WrapperAt(ctx, idx); w != nullptr && w->event != nullptr) {
    return common::Value(w->event->fields);
  }
  common::MapStr m;
  // Inherited properties are skipped. Methods on a prototype would otherwise make the whole
  // conversion fail, since functions are refused.
  duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
  // Each step pushes the key and then its value, so the key sits at -2 and the value at -1.
  while (duk_next(ctx, -1, 1)) {
    duk_size_t n = 0;
    const char* key = duk_get_lstring(ctx, -2, &n);
    auto item = ToValue(ctx, -1, depth + 1);
    if (!item.ok()) {
      // Drops the value, the key and the enumerator; the normal path below pops two and keeps the
      // enumerator for the next step.
      duk_pop_3(ctx);
      return item.status();
    }
    m.Set(std::string(key, n), std::move(*item));
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
  return common::Value(std::move(m));
}

}  // namespace

// Adds text to a field without repeating it. With as_list false, adding "a", "b" and "b" to a
// missing field gives "a", then ["a", "b"], then no change; with as_list true the first step
// already gives ["a"]. A field that is neither null, a string nor a list is left alone and
// reported as an error.
platform::Status AppendString(common::MapStr& fields, std::string_view key, const std::string& text,
                              bool as_list) {
  auto got = fields.GetValue(key);
  // Any lookup failure counts as a missing field; if the path cannot be written either, Put
  // reports it.
  if (!got.ok() || (*got)->is_null()) {
    common::Value v = as_list ? common::Value::Strings({text}) : common::Value(text);
    auto put = fields.Put(key, std::move(v));
    return put.ok() ? platform::Status::OK() : put.status();
  }
  common::Value* v = *got;
  if (const std::string* s = v->AsString()) {
    // An equal string stays a plain string. Otherwise both texts are copied into the new list
    // before the assignment replaces the value that s points into.
    if (*s == text) return platform::Status::OK();
    *v = common::Value::Strings({*s, text});
    return platform::Status::OK();
  }
  if (common::List* list = v->AsList()) {
    // Items that are not strings are passed over and kept, so a mixed list is accepted.
    for (const common::Value& item : *list) {
      if (const std::string* s = item.AsString(); s != nullptr && *s == text) {
        return platform::Status::OK();
      }
    }
    list->emplace_back(text);
    return platform::Status::OK();
  }
  return platform::Status::Error(
      fmt::format("unexpected type {} found for {} field", common::SettingTypeName(*v), key));
}

// Compiles in a heap of its own that is gone on return, so a syntax error shows up without a
// Session. The result is Duktape function bytecode, which has to be loaded with duk_load_function
// by a matching Duktape build.
platform::Result<std::string> Compile(const std::string& name, const std::string& text) {
  javascript::duktape::Heap heap;
  duk_context* ctx = heap.ctx();
  // The compile call takes the file name from the stack, so it is pushed first.
  duk_push_lstring(ctx, name.data(), name.size());
  if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_STRICT, text.data(), text.size()) != 0) {
    return platform::Status::Invalid(duk_safe_to_string(ctx, -1));
  }
  duk_dump_function(ctx);
  duk_size_t size = 0;
  const char* data = static_cast<const char*>(duk_get_buffer_data(ctx, -1, &size));
  // The buffer belongs to the local heap, so its bytes are copied out before that heap is
  // destroyed.
  return std::string(data, size);
}

// The native functions the script reaches, directly (event methods, Event) or through the
// prelude (N.*). Failures of event methods end the call through Fail; errors of the module
// helpers are thrown for the script to catch.
struct Session::Native {
  // Records the message and asks the heap to interrupt the script. Only the first message is kept,
  // so later failures in the same call do not hide the cause. Call reports a recorded message even
  // if the script itself ended normally.
  static duk_ret_t Fail(duk_context* ctx, std::string message) {
    Session* s = SessionOf(ctx);
    if (s->panic_.empty()) s->panic_ = std::move(message);
    s->heap_.Interrupt(ctx);
    return 0;
  }

  // The wrapper of `this`, or a failure when it has no event.
  static Wrapper* This(duk_context* ctx) {
    duk_push_this(ctx);
    Wrapper* w = WrapperAt(ctx, -1);
    duk_pop(ctx);
    if (w == nullptr || w->event == nullptr) return nullptr;
    return w;
  }

  // Converts the argument in place, so the number 5 becomes the string "5" on the stack as well.
  // If the conversion throws, the text of that error is used instead.
  static std::string KeyArg(duk_context* ctx, duk_idx_t idx) {
    duk_size_t n = 0;
    const char* s = duk_safe_to_lstring(ctx, idx, &n);
    return std::string(s, n);
  }

  static duk_ret_t NoEvent(duk_context* ctx) { return Fail(ctx, "the event object is not usable"); }

  // A failed lookup gives null here, whereas FieldGet gives undefined.
  static duk_ret_t Get(duk_context* ctx) {  // N.get(evt, key)
    Wrapper* w = WrapperAt(ctx, 0);
    if (w == nullptr || w->event == nullptr) return NoEvent(ctx);
    auto v = w->event->GetValue(KeyArg(ctx, 1));
    if (!v.ok()) {
      duk_push_null(ctx);
    } else {
      PushValue(ctx, *v);
    }
    return 1;
  }

  // Returns the previous value to the script. The new value is converted before the event is
  // touched, so an unsupported one leaves the event unchanged.
  static duk_ret_t Put(duk_context* ctx) {
    // The event methods are registered with DUK_VARARGS, so the stack top is the real number of
    // arguments passed.
    if (duk_get_top(ctx) != 2) return Fail(ctx, "Put requires two arguments (key and value)");
    Wrapper* w = This(ctx);
    if (w == nullptr) return NoEvent(ctx);
    auto value = ToValue(ctx, 1);
    if (!value.ok()) return Fail(ctx, value.status().message());
    auto old = w->event->PutValue(KeyArg(ctx, 0), std::move(*value));
    if (!old.ok()) return Fail(ctx, old.status().message());
    PushValue(ctx, *old);
    return 1;
  }

  // Returns false instead of ending the call when the target already exists, the source is
  // missing, or the delete or put fails.
  static duk_ret_t Rename(duk_context* ctx) {
    if (duk_get_top(ctx) != 2) return Fail(ctx, "Rename requires two arguments (from and to)");
    Wrapper* w = This(ctx);
    if (w == nullptr) return NoEvent(ctx);
    const std::string from = KeyArg(ctx, 0);
    const std::string to = KeyArg(ctx, 1);
    torva::Event& e = *w->event;
    bool ok = false;
    if (!e.GetValue(to).ok()) {
      auto value = e.GetValue(from);
      if (value.ok() && e.Delete(from).ok()) {
        // The source key is already deleted at this point, so a copy is kept to put back if
        // writing the target fails.
        common::Value copy = *value;
        if (e.PutValue(to, std::move(*value)).ok()) {
          ok = true;
        } else {
          (void)e.PutValue(from, std::move(copy));
        }
      }
    }
    duk_push_boolean(ctx, ok);
    return 1;
  }

  static duk_ret_t Delete(duk_context* ctx) {
    if (duk_get_top(ctx) != 1) return Fail(ctx, "Delete requires one argument");
    Wrapper* w = This(ctx);
    if (w == nullptr) return NoEvent(ctx);
    duk_push_boolean(ctx, w->event->Delete(KeyArg(ctx, 0)).ok());
    return 1;
  }

  // Only sets the flag; the script keeps running, and Process hands the flag to its caller when
  // the call is over.
  static duk_ret_t Cancel(duk_context* ctx) {
    Wrapper* w = This(ctx);
    if (w == nullptr) return NoEvent(ctx);
    w->cancelled = true;
    return 0;
  }

  static duk_ret_t Tag(duk_context* ctx) {
    if (duk_get_top(ctx) != 1) return Fail(ctx, "Tag requires one argument");
    Wrapper* w = This(ctx);
    if (w == nullptr) return NoEvent(ctx);
    // Passing true makes the first tag start a list, while AppendTo starts with a plain string.
    platform::Status st = AppendString(w->event->fields, "tags", KeyArg(ctx, 0), true);
    if (!st.ok()) return Fail(ctx, st.message());
    return 0;
  }

  static duk_ret_t AppendTo(duk_context* ctx) {
    if (duk_get_top(ctx) != 2) {
      return Fail(ctx, "AppendTo requires two arguments (field and value)");
    }
    Wrapper* w = This(ctx);
    if (w == nullptr) return NoEvent(ctx);
    platform::Status st = AppendString(w->event->fields, KeyArg(ctx, 0), KeyArg(ctx, 1), false);
    if (!st.ok()) return Fail(ctx, st.message());
    return 0;
  }

  // Duktape passes the object being collected at index 0. Deleting the wrapper also frees the
  // event it owns.
  static duk_ret_t FinalizeOwned(duk_context* ctx) {
    duk_get_prop_string(ctx, 0, kOwnedKey);
    delete static_cast<Wrapper*>(duk_get_pointer(ctx, -1));
    return 0;
  }

  // new Event(map)
  static duk_ret_t NewEvent(duk_context* ctx) {
    if (duk_get_top(ctx) != 1) return Fail(ctx, "Event constructor requires one argument");
    auto value = ToValue(ctx, 0);
    // Dates, strings and numbers convert but fail is_map. An event object passes, because ToValue
    // gives its fields as a map, and so yields an independent copy.
    const bool plain = duk_is_object(ctx, 0) && !duk_is_array(ctx, 0) && !duk_is_function(ctx, 0) &&
                       value.ok() && value->is_map();
    if (!plain) {
      return Fail(
          ctx, fmt::format("Event constructor requires a map[string]interface{{}} argument but "
                           "got {}",
                           value.ok() ? std::string(common::SettingTypeName(*value)) : "function"));
    }
    auto w = std::make_unique<Wrapper>();
    w->owned = std::make_unique<torva::Event>();
    w->owned->fields = std::move(*value->AsMap());
    w->event = w->owned.get();
    // With `new`, `this` already has the right prototype. In a plain call the object is built
    // here: the stack is object, function, prototype, so the object is at -3 when its prototype is
    // set.
    if (duk_is_constructor_call(ctx)) {
      duk_push_this(ctx);
    } else {
      duk_push_object(ctx);
      duk_push_current_function(ctx);
      duk_get_prop_string(ctx, -1, "prototype");
      duk_set_prototype(ctx, -3);
      duk_pop(ctx);
    }
    duk_push_pointer(ctx, w.get());
    duk_put_prop_string(ctx, -2, kWrapperKey);
    // Ownership leaves the unique_ptr here and passes to the script object, whose finalizer
    // deletes the wrapper. The push above had to use get(), since release() empties w.
    duk_push_pointer(ctx, w.release());
    duk_put_prop_string(ctx, -2, kOwnedKey);
    duk_push_c_function(ctx, FinalizeOwned, 1);
    duk_set_finalizer(ctx, -2);
    return 1;
  }

  // The map at the literal `path` (an array of keys) below the fields, or nullptr.
  static common::MapStr* MapAt(duk_context* ctx, Wrapper* w, duk_idx_t path_idx) {
    // Walks down from the top on each call, so no map pointer is held while the script changes the
    // event. An empty path gives the fields themselves; a key that is missing or holds something
    // other than a map gives nullptr.
    common::MapStr* m = &w->event->fields;
    const duk_size_t n = duk_get_length(ctx, path_idx);
    for (duk_size_t i = 0; i < n && m != nullptr; ++i) {
      duk_get_prop_index(ctx, path_idx, static_cast<duk_uarridx_t>(i));
      const std::string key = KeyArg(ctx, -1);
      duk_pop(ctx);
      common::Value* v = m->Find(key);
      m = v != nullptr ? v->AsMap() : nullptr;
    }
    return m;
  }

  static duk_ret_t FieldGet(duk_context* ctx) {  // N.fget(evt, path, key)
    Wrapper* w = WrapperAt(ctx, 0);
    if (w == nullptr || w->event == nullptr) return NoEvent(ctx);
    common::MapStr* m = MapAt(ctx, w, 1);
    const common::Value* v = m != nullptr ? m->Find(KeyArg(ctx, 2)) : nullptr;
    // Returning 0 gives the script undefined, which keeps a missing key apart from a stored null.
    if (v == nullptr) return 0;
    // A nested map is not copied. The script side gets the one marker object that New also passed
    // to the prelude, so it can be recognised by identity.
    if (v->is_map()) {
      duk_push_heap_stash(ctx);
      duk_get_prop_string(ctx, -1, "map_marker");
      return 1;
    }
    PushValue(ctx, *v);
    return 1;
  }

  static duk_ret_t FieldSet(duk_context* ctx) {  // N.fset(evt, path, key, value)
    Wrapper* w = WrapperAt(ctx, 0);
    if (w == nullptr || w->event == nullptr) return NoEvent(ctx);
    common::MapStr* m = MapAt(ctx, w, 1);
    // Writing needs an existing map, so this ends the call, while the other field functions treat
    // a lost map as empty.
    if (m == nullptr) return Fail(ctx, "the field map changed under its view");
    auto value = ToValue(ctx, 3);
    if (!value.ok()) return Fail(ctx, value.status().message());
    m->Set(KeyArg(ctx, 2), std::move(*value));
    return 0;
  }

  static duk_ret_t FieldHas(duk_context* ctx) {
    Wrapper* w = WrapperAt(ctx, 0);
    if (w == nullptr || w->event == nullptr) return NoEvent(ctx);
    common::MapStr* m = MapAt(ctx, w, 1);
    duk_push_boolean(ctx, m != nullptr && m->Find(KeyArg(ctx, 2)) != nullptr);
    return 1;
  }

  // Deleting a missing key, or one below a path that no longer leads to a map, does nothing.
  static duk_ret_t FieldDelete(duk_context* ctx) {
    Wrapper* w = WrapperAt(ctx, 0);
    if (w == nullptr || w->event == nullptr) return NoEvent(ctx);
    if (common::MapStr* m = MapAt(ctx, w, 1)) m->Erase(KeyArg(ctx, 2));
    return 0;
  }

  // Returns the keys as an array, which is empty when the path no longer leads to a map.
  static duk_ret_t FieldKeys(duk_context* ctx) {
    Wrapper* w = WrapperAt(ctx, 0);
    if (w == nullptr || w->event == nullptr) return NoEvent(ctx);
    common::MapStr* m = MapAt(ctx, w, 1);
    duk_idx_t arr = duk_push_array(ctx);
    if (m == nullptr) return 1;
    duk_uarridx_t i = 0;
    for (const auto& [key, value] : *m) {
      duk_push_lstring(ctx, key.data(), key.size());
      duk_put_prop_index(ctx, arr, i++);
    }
    return 1;
  }

  static duk_ret_t Log(duk_context* ctx) {  // N.log(level, text)
    Session* s = SessionOf(ctx);
    const std::string level = KeyArg(ctx, 0);
    const std::string text = KeyArg(ctx, 1);
    const logp::Logger& log = s->program_.log;
    if (level == "debug") {
      // The text is passed as an argument, not as the format, so braces in it are printed as they
      // are. Unknown levels go to Infof below.
      log.Debugf("{}", text);
    } else if (level == "warn") {
      log.Warnf("{}", text);
    } else if (level == "error") {
      log.Errorf("{}", text);
    } else {
      log.Infof("{}", text);
    }
    return 0;
  }

  static duk_ret_t IpKind(duk_context* ctx) {
    const std::string text = KeyArg(ctx, 0);
    unsigned char buf[16];
    int kind = 0;
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
      kind = 4;
    } else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
      static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      kind = std::memcmp(buf, kMapped, sizeof kMapped) == 0 ? 4 : 6;
    }
    duk_push_int(ctx, kind);
    return 1;
  }

  // True for an event object even when its wrapper has no current event.
  static duk_ret_t IsEvent(duk_context* ctx) {
    duk_push_boolean(ctx, WrapperAt(ctx, 0) != nullptr);
    return 1;
  }

  static duk_ret_t Cancelled(duk_context* ctx) {
    Wrapper* w = WrapperAt(ctx, 0);
    // A value that is no event object counts as cancelled.
    duk_push_boolean(ctx, w == nullptr || w->cancelled);
    return 1;
  }

  static duk_ret_t Names(duk_context* ctx) {
    Session* s = SessionOf(ctx);
    duk_idx_t arr = duk_push_array(ctx);
    duk_uarridx_t i = 0;
    if (s->program_.registry == nullptr) return 1;
    for (const std::string& name : s->program_.registry->ScriptNames()) {
      duk_push_string(ctx, name.c_str());
      duk_put_prop_index(ctx, arr, i++);
    }
    return 1;
  }

  // Drops the handle's reference; the processor lives on if another shared_ptr still holds it.
  static duk_ret_t FinalizeHandle(duk_context* ctx) {
    duk_get_prop_string(ctx, 0, kHandleKey);
    delete static_cast<std::shared_ptr<Processor>*>(duk_get_pointer(ctx, -1));
    return 0;
  }

  // The message goes through "%s" so that percent signs in it are not read as format directives.
  [[noreturn]] static void Throw(duk_context* ctx, const std::string& message) {
    (void)duk_error(ctx, DUK_ERR_ERROR, "%s", message.c_str());
    std::abort();  // not reached: duk_error throws
  }

  // Builds a processor from script settings by way of JSON: script value, field value, JSON text,
  // config. Undefined or null settings become "{}". The result is an object carrying the processor
  // under a hidden key, which Run reads back.
  static duk_ret_t NewProc(duk_context* ctx) {  // N.newProc(name, settings)
    Session* s = SessionOf(ctx);
    const std::string name = KeyArg(ctx, 0);
    const Constructor* ctor =
        s->program_.registry != nullptr ? s->program_.registry->FindForScripts(name) : nullptr;
    if (ctor == nullptr) Throw(ctx, fmt::format("processor {} is not registered", name));
    std::string json = "{}";
    if (!duk_is_undefined(ctx, 1) && !duk_is_null(ctx, 1)) {
      auto value = ToValue(ctx, 1);
      if (!value.ok()) Throw(ctx, value.status().message());
      json.clear();
      platform::Status st = common::AppendJson(&json, *value);
      if (!st.ok()) Throw(ctx, st.message());
    }
    auto config = cfg::NewConfigFrom(json);
    if (!config.ok()) Throw(ctx, config.status().message());
    auto p = (*ctor)(*config);
    if (!p.ok()) Throw(ctx, p.status().message());
    duk_push_object(ctx);
    // A script object can hold only a raw pointer, so the shared_ptr itself is allocated on the
    // C++ heap for FinalizeHandle to delete.
    duk_push_pointer(ctx, new std::shared_ptr<Processor>(std::move(*p)));
    duk_put_prop_string(ctx, -2, kHandleKey);
    duk_push_c_function(ctx, FinalizeHandle, 1);
    duk_set_finalizer(ctx, -2);
    return 1;
  }

  static duk_ret_t Run(duk_context* ctx) {  // N.run(handle, evt)
    duk_get_prop_string(ctx, 0, kHandleKey);
    auto* p = static_cast<std::shared_ptr<Processor>*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    Wrapper* w = WrapperAt(ctx, 1);
    if (p == nullptr || w == nullptr || w->event == nullptr) Throw(ctx, "arg 0 must be an Event");
    // The event is moved out for the run, and the result is moved back into the same object, so
    // the wrapper's pointer stays valid and the script sees the processed fields.
    RunResult r = (*p)->Run(std::move(*w->event));
    if (r.event) {
      *w->event = std::move(*r.event);
    } else {
      // No event came back, which means it was dropped; the moved-from fields are cleared to give
      // them a definite state.
      w->event->fields.clear();
      w->cancelled = true;
    }
    // Checked last, so the event is back in place before the throw leaves this function and a
    // script that catches it can go on.
    if (!r.error.ok()) Throw(ctx, r.error.message());
    return 0;
  }
};

namespace {

// Expects the target object on top of the stack and leaves it there, so calls can follow one
// another.
void PutFunction(duk_context* ctx, const char* name, duk_c_function fn, duk_idx_t nargs) {
  duk_push_c_function(ctx, fn, nargs);
  duk_put_prop_string(ctx, -2, name);
}

}  // namespace

Session::Session(const Program& program) : program_(program) {}

Session::~Session() {
  // Nothing in the heap reaches the session's wrapper once no call runs.
  delete main_;
}

// Expects the function and its nargs arguments on the stack, and removes them together with the
// result. The script's return value is discarded.
CallResult Session::Call(int nargs) {
  duk_context* ctx = heap_.ctx();
  CallResult r;
  const bool failed = duk_pcall(ctx, nargs) != DUK_EXEC_SUCCESS;
  // Asked before Reset. A call that finishes successfully after its deadline does not count as
  // timed out.
  r.timed_out = failed && heap_.DeadlinePassed();
  heap_.Reset();
  // A panic comes before other errors, including a timeout. It is cleared after the move so that
  // the next call does not report it again.
  if (!panic_.empty()) {
    r.ok = false;
    r.panic = true;
    r.error = std::move(panic_);
    panic_.clear();
  } else if (failed) {
    r.ok = false;
    r.error = r.timed_out ? "javascript processor execution timeout" : duk_safe_to_string(ctx, -1);
  }
  if (failed && duk_is_error(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "stack");
    if (duk_is_string(ctx, -1)) r.stack = duk_get_string(ctx, -1);
    duk_pop(ctx);
  }
  duk_pop(ctx);
  return r;
}

// Builds in a fixed order: stash, Event, prelude, event object, program, then register and test.
// An early error return destroys the half-built session through the unique_ptr. No deadline is set
// for the script code run here.
platform::Result<std::unique_ptr<Session>> Session::New(const Program& program, bool run_test) {
  std::unique_ptr<Session> s(new Session(program));
  duk_context* ctx = s->heap_.ctx();
  if (ctx == nullptr) return platform::Status::Error("failed to create the javascript runtime");
  s->main_ = new Wrapper();

  duk_push_heap_stash(ctx);
  // The Session lives on the heap, so this address still holds after the unique_ptr is returned to
  // the caller.
  duk_push_pointer(ctx, s.get());
  duk_put_prop_string(ctx, -2, kSessionKey);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, "map_marker");
  duk_pop(ctx);

  // Event and its methods.
  duk_push_c_function(ctx, Native::NewEvent, DUK_VARARGS);
  duk_push_object(ctx);
  PutFunction(ctx, "Put", Native::Put, DUK_VARARGS);
  PutFunction(ctx, "Rename", Native::Rename, DUK_VARARGS);
  PutFunction(ctx, "Delete", Native::Delete, DUK_VARARGS);
  PutFunction(ctx, "Cancel", Native::Cancel, DUK_VARARGS);
  PutFunction(ctx, "Tag", Native::Tag, DUK_VARARGS);
  PutFunction(ctx, "AppendTo", Native::AppendTo, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "prototype");
  // One reference goes to the global, the other stays on the stack for the prelude and for the
  // event object's prototype.
  duk_dup(ctx, -1);
  duk_put_global_string(ctx, "Event");  // [Event]

  // The prelude, given N, the map marker and Event, returns `require`.
  duk_push_string(ctx, "prelude.js");
  if (duk_pcompile_string_filename(ctx, DUK_COMPILE_EVAL, kPrelude) != 0) {
    return platform::Status::Error(
        fmt::format("failed to load the script runtime: {}", duk_safe_to_string(ctx, -1)));
  }
  if (duk_pcall(ctx, 0) != 0) {  // evaluates to the function expression
    return platform::Status::Error(
        fmt::format("failed to load the script runtime: {}", duk_safe_to_string(ctx, -1)));
  }
  duk_push_object(ctx);  // N
  // With a fixed count Duktape fills missing arguments with undefined and drops extra ones, so
  // these functions can index their arguments without counting them.
  PutFunction(ctx, "get", Native::Get, 2);
  PutFunction(ctx, "fget", Native::FieldGet, 3);
  PutFunction(ctx, "fset", Native::FieldSet, 4);
  PutFunction(ctx, "fhas", Native::FieldHas, 3);
  PutFunction(ctx, "fdel", Native::FieldDelete, 3);
  PutFunction(ctx, "fkeys", Native::FieldKeys, 2);
  PutFunction(ctx, "log", Native::Log, 2);
  PutFunction(ctx, "ipKind", Native::IpKind, 1);
  PutFunction(ctx, "isEvent", Native::IsEvent, 1);
  PutFunction(ctx, "cancelled", Native::Cancelled, 1);
  PutFunction(ctx, "names", Native::Names, 0);
  PutFunction(ctx, "newProc", Native::NewProc, 2);
  PutFunction(ctx, "run", Native::Run, 2);
  duk_push_string(ctx, DUK_HIDDEN_SYMBOL("proc"));
  duk_put_prop_string(ctx, -2, "procMarker");
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "map_marker");
  duk_remove(ctx, -2);
  // The stack is Event, prelude function, N, marker, which puts Event at -4.
  duk_dup(ctx, -4);  // Event
  if (duk_pcall(ctx, 3) != 0) {
    return platform::Status::Error(
        fmt::format("failed to load the script runtime: {}", duk_safe_to_string(ctx, -1)));
  }
  duk_put_global_string(ctx, "require");  // [Event]

  // The session's event object.
  duk_push_object(ctx);
  duk_get_prop_string(ctx, -2, "prototype");
  duk_set_prototype(ctx, -2);
  duk_push_pointer(ctx, s->main_);
  duk_put_prop_string(ctx, -2, kWrapperKey);
  duk_push_heap_stash(ctx);
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, "event");
  duk_pop_3(ctx);  // []

  // The program.
  void* buf = duk_push_fixed_buffer(ctx, program.bytecode.size());
  std::memcpy(buf, program.bytecode.data(), program.bytecode.size());
  // Replaces the buffer with a callable function. Running it defines the script's globals, so it
  // must come before the lookups of process, register and test.
  duk_load_function(ctx);
  CallResult top = s->Call(0);
  if (!top.ok) return platform::Status::Error(top.error);

  duk_push_heap_stash(ctx);
  duk_get_global_string(ctx, "process");
  if (duk_is_undefined(ctx, -1)) return platform::Status::Error("process function not found");
  if (!duk_is_function(ctx, -1)) return platform::Status::Error("process is not a function");
  // Process calls this stored reference, so a script that later reassigns the global `process`
  // does not change what is called.
  duk_put_prop_string(ctx, -2, "process");
  duk_pop(ctx);

  // Runs before test(), so the test sees the registered params. Without params, register is not
  // called at all.
  if (program.params) {
    duk_get_global_string(ctx, "register");
    if (duk_is_undefined(ctx, -1)) {
      return platform::Status::Error("params were provided but no register function was found");
    }
    if (!duk_is_function(ctx, -1)) return platform::Status::Error("register is not a function");
    PushValue(ctx, *program.params);
    CallResult reg = s->Call(1);
    if (!reg.ok) {
      return platform::Status::Error(
          fmt::format("failed to register script_params: {}", reg.error));
    }
    program.log.Debugf("Registered params with processor");
  }

  if (run_test) {
    duk_get_global_string(ctx, "test");
    // A missing test function is no error, unlike a missing process, or a missing register when
    // params are given.
    if (duk_is_undefined(ctx, -1)) {
      duk_pop(ctx);
    } else {
      if (!duk_is_function(ctx, -1)) return platform::Status::Error("test is not a function");
      CallResult test = s->Call(0);
      if (!test.ok) {
        return platform::Status::Error(fmt::format("failed in test() function: {}", test.error));
      }
      program.log.Debugf("Successful test() execution for processor.");
    }
  }
  return s;
}

// Lends the event to the script for one call; the script's work comes back as changes to the event
// and through *cancelled, which must not be null. The wrapper is shared by the calls, so they must
// not overlap.
CallResult Session::Process(torva::Event& event, std::chrono::nanoseconds timeout,
                            bool* cancelled) {
  duk_context* ctx = heap_.ctx();
  main_->event = &event;
  main_->cancelled = false;
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, "process");
  duk_get_prop_string(ctx, -2, "event");
  // Removes the stash from below, leaving the function and its one argument as Call expects.
  duk_remove(ctx, -3);
  // A zero or negative timeout means no deadline. It is set last, so the setup above does not use
  // up the script's time.
  if (timeout.count() > 0) heap_.SetDeadline(std::chrono::steady_clock::now() + timeout);
  CallResult r = Call(1);
  *cancelled = main_->cancelled;
  // The caller's event may not outlive this call. A script that kept the event object now fails
  // through NoEvent instead of reaching a stale pointer.
  main_->event = nullptr;
  return r;
}

}  // namespace torva::processors::script
