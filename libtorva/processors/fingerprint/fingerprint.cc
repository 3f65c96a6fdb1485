/*
 * Hashes the names and values of chosen event fields and stores the encoded digest in a field of
 * the same event. New unpacks the settings and fetches the OpenSSL algorithm once, so a method
 * that is not available fails at build time. For each event, Compute joins the fields into one
 * text, hashes it with XXH64 or OpenSSL, encodes the bytes and writes the target as its last step.
 * The text buffer and the digest context belong to the thread and are shared by all processors
 * running on it, so each use starts by resetting them.
 */
#include "libtorva/processors/fingerprint/fingerprint.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/in_place.h"

namespace torva::processors::fingerprint {
namespace {

enum class MethodKind { kMd5, kSha1, kSha256, kSha384, kSha512, kXxhash };
enum class EncodingKind { kHex, kBase32, kBase64 };

// The default kind and name describe the same method and have to be changed together: the kind
// selects the hash, the name appears in messages and in String().
struct MethodSetting {
  MethodKind kind = MethodKind::kSha256;
  std::string name = "sha256";
  // Names are compared exactly, so "SHA256" is refused while "sha256" is accepted.
  static platform::Status Unpack(const cfg::RawValue& raw, MethodSetting* out) {
    static constexpr std::pair<std::string_view, MethodKind> kMethods[] = {
        {"md5", MethodKind::kMd5},       {"sha1", MethodKind::kSha1},
        {"sha256", MethodKind::kSha256}, {"sha384", MethodKind::kSha384},
        {"sha512", MethodKind::kSha512}, {"xxhash", MethodKind::kXxhash}};
    SKARVEL_ASSIGN_OR_RETURN(std::string name, cfg::detail::ToText(raw));
    for (const auto& [known, kind] : kMethods) {
      if (name == known) {
        *out = MethodSetting{kind, name};
        return platform::Status::OK();
      }
    }
    // Built through the raw value so that the message also tells where in the configuration the
    // bad name stands.
    return raw.Error(fmt::format("invalid fingerprinting method [{}]", name));
  }
};

struct EncodingSetting {
  EncodingKind kind = EncodingKind::kHex;
  // Matches exactly, like the method names. An unknown name leaves the setting as it was and fails
  // the unpacking.
  static platform::Status Unpack(const cfg::RawValue& raw, EncodingSetting* out) {
    SKARVEL_ASSIGN_OR_RETURN(std::string name, cfg::detail::ToText(raw));
    if (name == "hex") {
      out->kind = EncodingKind::kHex;
    } else if (name == "base32") {
      out->kind = EncodingKind::kBase32;
    } else if (name == "base64") {
      out->kind = EncodingKind::kBase64;
    } else {
      return raw.Error(fmt::format("invalid encoding [{}]", name));
    }
    return platform::Status::OK();
  }
};

struct Config {
  std::vector<std::string> fields;
  MethodSetting method;
  std::string target_field = "fingerprint";
  EncodingSetting encoding;
  bool ignore_missing = false;
  static void Describe(cfg::Record<Config>& r) {
    // The only option that must be given; the others have defaults.
    r.Field("fields", &Config::fields, "required");
    r.Field("method", &Config::method);
    r.Field("target_field", &Config::target_field);
    r.Field("encoding", &Config::encoding);
    r.Field("ignore_missing", &Config::ignore_missing);
  }
};

// Appends two lower-case digits per byte, high half first: 0x5a becomes "5a".
void AppendHex(std::string_view bytes, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out->size();
  out->resize(start + 2 * bytes.size());
  char* p = out->data() + start;
  // Unsigned on purpose: a plain char of 0x80 or more may be negative, and the shift would then
  // give a negative table index.
  for (unsigned char c : bytes) {
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 0xf];
  }
}

// Works on groups of five bytes, 40 bits, which make eight characters of five bits each. A 16-byte
// MD5 digest gives three full groups and one byte over, so 24 + 2 characters and six '='.
void AppendBase32(std::string_view bytes, std::string* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  size_t i = 0;
  while (i < bytes.size()) {
    // At least 1 inside the loop, so entry 0 of the table below is there only to let n be the
    // index.
    const size_t n = std::min<size_t>(5, bytes.size() - i);
    uint64_t block = 0;
    for (size_t k = 0; k < 5; ++k) {
      // Missing bytes are filled with zero bits, which keeps the shifts below the same for a short
      // last group.
      block = block << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    }
    // 1..5 input bytes give 2, 4, 5, 7 or 8 characters; the rest of the eight is padding.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) {
      // The first character takes bits 39 to 35 and the last one bits 4 to 0. A first byte of 0x24
      // starts with bits 00100, which is 4 and gives 'E'.
      out->push_back(k < kChars[n] ? kAlphabet[(block >> (35 - 5 * k)) & 31] : '=');
    }
    i += n;
  }
}

void AppendBase64(std::string_view bytes, std::string* out) {
  const size_t start = out->size();
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For 32 input bytes this
  // reserves 44 + 1.
  out->resize(start + (bytes.size() + 2) / 3 * 4 + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out->data() + start),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off again.
  out->resize(start + static_cast<size_t>(n));
}

// The digest algorithm, fetched once.
struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;

// One digest context per thread, reset for every event: a fresh hash state without an allocation.
EVP_MD_CTX* ThreadContext() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  // Created on a thread's first call and freed when the thread ends. The context is null if its
  // allocation failed, which Compute checks.
  thread_local Holder holder;
  return holder.ctx;
}

class Fingerprint final : public Processor, public InPlace {
 public:
  Fingerprint(Config c, MdPtr md) : c_(std::move(c)), md_(std::move(md)) {
    // Sorting makes the digest independent of the order in the configuration. It must come before
    // unique, which removes only neighbouring duplicates: [b, a, b] becomes [a, b, b] and then [a,
    // b].
    std::sort(c_.fields.begin(), c_.fields.end());
    c_.fields.erase(std::unique(c_.fields.begin(), c_.fields.end()), c_.fields.end());
  }

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }

  // On failure returns false and sets the error. Compute writes to the event only at its end, so a
  // failed lookup or digest has not altered it.
  bool RunInPlace(torva::Event& event, platform::Status* error) override {
    platform::Status st = Compute(event);
    if (st.ok()) return true;
    *error = st.Wrap("failed to compute fingerprint");
    return false;
  }

  std::string String() const override {
    return fmt::format("fingerprint=[method=[{}]]", c_.method.name);
  }

 private:
  platform::Status Compute(torva::Event& event) const {
    // The hashed text is built in a buffer kept by the thread; one that an unusually large event
    // grew is given back.
    thread_local std::string text;
    // clear() would keep the capacity, so swapping with an empty string is what releases the
    // memory. It happens at the start of the next run on this thread.
    if (text.capacity() > 64 * 1024) std::string().swap(text);
    text.clear();
    for (const std::string& field : c_.fields) {
      // Reads the field map directly rather than through Event::GetValue, so that a name such as
      // "@timestamp" is treated as an ordinary key.
      auto got = static_cast<const common::MapStr&>(event.fields).GetValue(field);
      if (!got.ok()) {
        // A skipped field leaves neither its name nor a separator in the text. Lookup errors other
        // than an absent key still fail.
        if (c_.ignore_missing && common::IsKeyNotFound(got.status())) continue;
        return platform::Status(
            got.status().code(),
            fmt::format("failed to find field [{}] in event: {}", field, got.status().message()));
      }
      // The name goes in with the value, so the same value under another field gives a different
      // text.
      text.push_back('|');
      text.append(field);
      text.push_back('|');
      if (!AppendValueText(**got, &text)) {
        return platform::Status::Invalid(
            fmt::format("cannot compute fingerprint using non-scalar field [{}]", field));
      }
    }
    // Added even when every field was skipped; the hashed text is then just "|".
    text.push_back('|');

    // EVP_MAX_MD_SIZE is large enough for SHA-512, the longest digest offered, and so also for the
    // 8 bytes of XXH64.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    if (c_.method.kind == MethodKind::kXxhash) {
      XXH64_canonical_t canonical;
      // The canonical form fixes the byte order, so machines of either endianness produce the same
      // fingerprint.
      XXH64_canonicalFromHash(&canonical, XXH64(text.data(), text.size(), 0));
      std::copy(std::begin(canonical.digest), std::end(canonical.digest), digest.begin());
      size = sizeof(canonical.digest);
    } else {
      EVP_MD_CTX* ctx = ThreadContext();
      // The init call discards whatever the last use left in the shared context, including one
      // that failed halfway. Each of these calls returns 1 on success.
      if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md_.get(), nullptr) != 1 ||
          EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 ||
          EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1) {
        return platform::Status::Error("digest computation failed");
      }
    }
    std::string_view bytes(reinterpret_cast<const char*>(digest.data()), size);
    std::string encoded;
    switch (c_.encoding.kind) {
      case EncodingKind::kHex:
        AppendHex(bytes, &encoded);
        break;
      case EncodingKind::kBase32:
        AppendBase32(bytes, &encoded);
        break;
      case EncodingKind::kBase64:
        AppendBase64(bytes, &encoded);
        break;
    }
    // Comes after all reads, so if the target is itself one of the hashed fields, its old value is
    // what was hashed.
    auto put = event.PutValue(c_.target_field, common::Value(std::move(encoded)));
    return put.ok() ? platform::Status::OK() : put.status();
  }

  // Not const, because the constructor sorts and shortens the field list.
  Config c_;
  // Null for xxhash, which does not go through OpenSSL.
  MdPtr md_;
};

// Gives the name under which OpenSSL knows the method, or null for xxhash, which tells New that
// there is nothing to fetch.
const char* DigestName(MethodKind kind) {
  switch (kind) {
    case MethodKind::kMd5:
      return "MD5";
    case MethodKind::kSha1:
      return "SHA1";
    case MethodKind::kSha256:
      return "SHA256";
    case MethodKind::kSha384:
      return "SHA384";
    case MethodKind::kSha512:
      return "SHA512";
    case MethodKind::kXxhash:
      break;
  }
  return nullptr;
}

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) {
    return platform::Status(
        st.code(),
        fmt::format("failed to unpack fingerprint processor configuration: {}", st.message()));
  }
  MdPtr md;
  if (const char* name = DigestName(c.method.kind)) {
    // The fetch gives null if no loaded provider offers the algorithm. Checking here turns that
    // into one build error instead of a failure on each event.
    md.reset(EVP_MD_fetch(nullptr, name, nullptr));
    if (md == nullptr) {
      return platform::Status::Unsupported(
          fmt::format("fingerprinting method [{}] is not available", c.method.name));
    }
  }
  return std::shared_ptr<Processor>(std::make_shared<Fingerprint>(std::move(c), std::move(md)));
}

// Go-style %v of a float: the shortest digits that read back to the same value, in plain decimal
// form for exponents from -4 to 20 and in exponent form (at least two exponent digits) otherwise.
void AppendFloat(double d, std::string* out) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // The scientific form is made first because its exponent decides between the two layouts.
  auto sci = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  size_t e = s.find('e');
  // from_chars does not accept a leading '+', so it is stepped over: "1e+21" is read from "21",
  // but "1e-05" from "-05".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // So 0.0001 (exponent -4) and 1e20 print in plain form, 0.00001 and 1e21 with an exponent. The
  // limit also keeps the plain form within the buffer; 1e300 would need 301 digits.
  if (exp >= -4 && exp < 21) {
    auto fixed = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
    out->append(buf, fixed.ptr);
  } else {
    out->append(s);
  }
}

}  // namespace

// Adds to whatever is already in the output and leaves it untouched when it returns false.
bool AppendValueText(const common::Value& v, std::string* out) {
  using Kind = common::Value::Kind;
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[32];
  switch (v.kind()) {
    case Kind::kNull:
      out->append("<nil>");
      return true;
    case Kind::kBool:
      out->append(*v.AsBool() ? "true" : "false");
      return true;
    case Kind::kInt: {
      auto r = std::to_chars(buf, buf + sizeof(buf), *v.AsInt());
      out->append(buf, r.ptr);
      return true;
    }
    case Kind::kUint: {
      auto r = std::to_chars(buf, buf + sizeof(buf), *v.AsUint());
      out->append(buf, r.ptr);
      return true;
    }
    case Kind::kDouble:
      AppendFloat(*v.AsDouble(), out);
      return true;
    case Kind::kFloat:
      AppendFloat(v.AsFloat()->value, out);
      return true;
    case Kind::kString:
      out->append(*v.AsString());
      return true;
    case Kind::kTime:
      out->append(v.AsTime()->String());
      return true;
    // Refused whatever they contain, so an empty list or map fails as well.
    case Kind::kList:
    case Kind::kMap:
      return false;
  }
  return false;
}

platform::Status Register(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register("fingerprint", New));
  return registry.RegisterForScripts("Fingerprint", New);
}

}  // namespace torva::processors::fingerprint
