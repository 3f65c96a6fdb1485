/*
 * Converts text between named character encodings and UTF-8. FindEncoding turns a name into a
 * factory, and the factory, given the opened stream, makes the Encoding; the variants that look
 * for a byte order mark read and seek in that stream, the others ignore it. Decode appends to its
 * output and mostly replaces bad input with U+FFFD instead of failing, while most Encode methods
 * fail on text they cannot express. The UTF-8 and UTF-16 decoders treat a character cut off at the
 * end as bad input, so callers that feed data in pieces should cut them at CompleteLength first.
 */
#include "libtorva/reader/readfile/encoding.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "libtorva/reader/readfile/encoding_names.h"

namespace torva::reader::readfile {
namespace {

using platform::Result;
using platform::Status;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Does not check r, so callers must pass a valid code point and no surrogate. For U+00E9, r >> 6
// is 3 and the low six bits are 0x29, which gives the bytes C3 A9.
void AppendUtf8(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes one UTF-8 character at s[i]; returns its length, or 0 for an invalid sequence with
// *bad set to the length of its maximal valid prefix (at least 1), as the WHATWG decoder counts.
size_t Utf8Char(std::string_view s, size_t i, char32_t* r, size_t* bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need;
  // The range allowed for the next byte. Lead bytes below may narrow it for the second byte; the
  // loop then widens it again.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) {
    *r = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Smaller second bytes would spell a character that fits in two bytes.
    if (c == 0xE0) lo = 0xA0;
    // Larger second bytes would give the surrogates U+D800 to U+DFFF.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // Smaller second bytes would spell a character that fits in three bytes.
    if (c == 0xF0) lo = 0x90;
    // Larger second bytes would go past U+10FFFF.
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 1, 2 or 3
  // following bytes.
  char32_t v = c & (0x3F >> need);
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of input is reported like one broken by a wrong byte. For E2
    // 82 41 the loop stops at k = 2, so one replacement covers E2 82 and the "A" is decoded on its
    // own.
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    unsigned char cc = b(i + k);
    if (cc < lo || cc > hi) {
      *bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (cc & 0x3F);
  }
  *r = v;
  return need + 1;
}

// Passes bytes through unchanged and unchecked in both directions, so its output is UTF-8 only if
// its input was.
class PlainEncoding final : public Encoding {
 public:
  Status Decode(std::string_view in, std::string* out, size_t* consumed) override {
    out->append(in);
    *consumed = in.size();
    return Status::OK();
  }
  Result<std::string> Encode(std::string_view utf8) const override { return std::string(utf8); }
  bool IsPlain() const override { return true; }
};

// UTF-8 with every invalid sequence replaced by U+FFFD.
class Utf8Encoding final : public Encoding {
 public:
  Status Decode(std::string_view in, std::string* out, size_t* consumed) override {
    // i scans ahead while run marks the first byte not yet copied. For "a", FF, "b" the loop
    // appends "a" and a replacement and sets run to 2; the "b" is added after the loop.
    size_t i = 0, run = 0;
    while (i < in.size()) {
      // Copy valid runs in one append.
      if (static_cast<unsigned char>(in[i]) < 0x80) {
        ++i;
        continue;
      }
      char32_t r;
      size_t bad = 0;
      size_t len = Utf8Char(in, i, &r, &bad);
      if (len > 0) {
        i += len;
        continue;
      }
      out->append(in.substr(run, i - run));
      out->append(kReplacement);
      // bad is at least 1, so the loop moves on even over garbage.
      i += bad;
      run = i;
    }
    out->append(in.substr(run));
    *consumed = in.size();
    return Status::OK();
  }
  // Replaces invalid input as Decode does, where most other encodings return an error.
  Result<std::string> Encode(std::string_view utf8) const override {
    std::string out;
    size_t consumed;
    (void)Utf8Encoding().Decode(utf8, &out, &consumed);  // never fails
    return out;
  }

  // Stops before a lead byte whose sequence would need more bytes than `in` has left.
  size_t CompleteLength(std::string_view in) const override {
    const size_t n = in.size();
    // Three bytes back are enough: a four-byte character that is cut off has at most three bytes
    // present. For a tail of E2 82, the lead is found at back = 2 and needs 3, so both bytes are
    // left for later.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
      auto c = static_cast<unsigned char>(in[n - back]);
      if (c < 0x80) return n;
      if (c < 0xC0) continue;  // a continuation byte: look further back for its lead
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return need > back ? n - back : n;
    }
    // No lead byte among the last three, so nothing at the end is waiting for more bytes.
    return n;
  }
};

// UTF-16 in a byte order fixed at construction. A byte order mark is not looked for here; Decode
// would convert it like other text.
class Utf16Encoding final : public Encoding {
 public:
  explicit Utf16Encoding(bool big_endian) : big_endian_(big_endian) {}

  Status Decode(std::string_view in, std::string* out, size_t* consumed) override {
    size_t i = 0;
    auto unit = [&](size_t k) -> char32_t {
      auto a = static_cast<unsigned char>(in[k]), b = static_cast<unsigned char>(in[k + 1]);
      return big_endian_ ? (a << 8 | b) : (b << 8 | a);
    };
    while (i + 1 < in.size()) {
      char32_t u = unit(i);
      // Looks for a pair only if the second unit is there in full.
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < in.size()) {
        char32_t low = unit(i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
          AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          i += 4;
          continue;
        }
      }
      // A surrogate without its partner. Just this unit is skipped, so a valid one behind it is
      // still decoded.
      if (u >= 0xD800 && u <= 0xDFFF) {
        out->append(kReplacement);
      } else {
        AppendUtf8(out, u);
      }
      i += 2;
    }
    if (i < in.size()) {  // an odd trailing byte
      out->append(kReplacement);
      i = in.size();
    }
    *consumed = i;
    return Status::OK();
  }

  Result<std::string> Encode(std::string_view utf8) const override {
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
      char32_t r;
      size_t bad = 0;
      size_t len = Utf8Char(utf8, i, &r, &bad);
      // Invalid text is refused here, though Decode replaces it.
      if (len == 0) return Status::Invalid("invalid UTF-8 in text to encode");
      i += len;
      auto put = [&](char32_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out.push_back(big_endian_ ? hi : lo);
        out.push_back(big_endian_ ? lo : hi);
      };
      if (r >= 0x10000) {
        // The reverse of the sum in Decode: U+1F600 minus 0x10000 is 0xF600, which splits into
        // 0x3D and 0x200.
        put(0xD800 + ((r - 0x10000) >> 10));
        put(0xDC00 + ((r - 0x10000) & 0x3FF));
      } else {
        put(r);
      }
    }
    return out;
  }

  size_t UnitSize() const override { return 2; }

  // Whole code units, and never a high surrogate without the unit after it.
  size_t CompleteLength(std::string_view in) const override {
    // Rounds down to an even length, so 5 bytes count as 4.
    size_t n = in.size() & ~size_t{1};
    if (n >= 2) {
      auto a = static_cast<unsigned char>(in[n - 2]), b = static_cast<unsigned char>(in[n - 1]);
      char32_t u = big_endian_ ? (a << 8 | b) : (b << 8 | a);
      if (u >= 0xD800 && u <= 0xDBFF) n -= 2;
    }
    return n;
  }

 private:
  bool big_endian_;
};

// The UTF-8 form of each of the 256 bytes of a single-byte code page (empty: not defined).
using ByteTable = std::array<std::string, 256>;

// Builds the table on first use of a charset and shares it from then on. Entries stay for the life
// of the process; a failed open is not cached, so a later call tries again.
Result<std::shared_ptr<const ByteTable>> LoadByteTable(const std::string& charset) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const ByteTable>> cache;
  // Held while the table is built too, so two threads cannot build the same one twice.
  std::lock_guard lock(mu);
  auto it = cache.find(charset);
  if (it != cache.end()) return it->second;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Status::Unsupported("encoding " + charset + " is not available");
  }
  auto table = std::make_shared<ByteTable>();
  for (int b = 0; b < 256; ++b) {
    // Clears state left by the byte before, so that each byte is converted on its own. A byte that
    // fails to convert or gives no output keeps an empty entry.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in = static_cast<char>(b);
    char outbuf[8];
    char* ip = &in;
    char* op = outbuf;
    size_t il = 1, ol = sizeof outbuf;
    // Flushing matters for code pages that hold a base character back for a combining mark.
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
        iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1) && op != outbuf) {
      (*table)[b].assign(outbuf, op - outbuf);
    }
  }
  iconv_close(cd);
  cache.emplace(charset, table);
  return std::shared_ptr<const ByteTable>(table);
}

// Looks characters up in a shared table that is not changed after loading, so many instances can
// use it at once.
class SingleByteEncoding final : public Encoding {
 public:
  explicit SingleByteEncoding(std::shared_ptr<const ByteTable> table) : table_(std::move(table)) {}

  Status Decode(std::string_view in, std::string* out, size_t* consumed) override {
    out->reserve(out->size() + in.size());
    for (char c : in) {
      const std::string& u = (*table_)[static_cast<unsigned char>(c)];
      // An empty entry marks a byte the code page does not define.
      if (u.empty()) {
        out->append(kReplacement);
      } else {
        out->append(u);
      }
    }
    *consumed = in.size();
    return Status::OK();
  }

  Result<std::string> Encode(std::string_view utf8) const override {
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
      bool found = false;
      // Searches the whole table for each character. If two bytes decode to the same text, the
      // lower byte is chosen.
      for (int b = 0; b < 256 && !found; ++b) {
        const std::string& u = (*table_)[b];
        // The test for an empty entry matters: an empty string is a prefix of everything, and i
        // would not move.
        if (!u.empty() && utf8.substr(i).starts_with(u)) {
          out.push_back(static_cast<char>(b));
          i += u.size();
          found = true;
        }
      }
      if (!found) return Status::Invalid("text has no form in this encoding");
    }
    return out;
  }

 private:
  std::shared_ptr<const ByteTable> table_;
};

// Multi-byte code pages, converted as one stream so that stateful ones keep their state.
class IconvEncoding final : public Encoding {
 public:
  // The new object takes over cd and closes it in its destructor. The constructor is private, so
  // an instance cannot exist without an open descriptor.
  static Result<std::unique_ptr<Encoding>> Open(const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      return Status::Unsupported("encoding " + charset + " is not available");
    }
    return std::unique_ptr<Encoding>(new IconvEncoding(charset, cd));
  }
  ~IconvEncoding() override { iconv_close(cd_); }

  Status Decode(std::string_view in, std::string* out, size_t* consumed) override {
    // iconv takes a non-const pointer but does not write to the input.
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char buf[1024];
    while (il > 0) {
      char* op = buf;
      size_t ol = sizeof buf;
      size_t r = iconv(cd_, &ip, &il, &op, &ol);
      // Comes before the result is looked at, because iconv may have converted part of the input
      // before it stopped.
      out->append(buf, op - buf);
      if (r != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;  // a full output block is not a failure
      if (errno == EILSEQ) {
        // Skips one byte and tries again from the next, so a single bad byte does not cost the
        // text behind it.
        out->append(kReplacement);
        ++ip;
        --il;
        continue;
      }
      *consumed = in.size() - il;
      // The input ends inside a character. consumed leaves out the bytes of that character, while
      // everything before them is already in out.
      return Status::Error(std::string("incomplete multibyte sequence"));
    }
    *consumed = in.size();
    return Status::OK();
  }

  Result<std::string> Encode(std::string_view utf8) const override {
    // Opens a separate descriptor for the other direction, which leaves the state of cd_ alone and
    // lets the method be const.
    iconv_t cd = iconv_open(charset_.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return Status::Unsupported("no encoder");
    // Room for four bytes per input byte and a few for shift sequences. The buffer is not grown;
    // running out of room ends in the error below.
    std::string out(utf8.size() * 4 + 8, '\0');
    char* ip = const_cast<char*>(utf8.data());
    size_t il = utf8.size();
    char* op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    // Writes the sequence that returns a stateful encoding to its initial state; without it the
    // result could end in a shifted state.
    if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || il != 0) {
      return Status::Invalid("text has no form in this encoding");
    }
    out.resize(op - out.data());
    return out;
  }

 private:
  IconvEncoding(std::string charset, iconv_t cd) : charset_(std::move(charset)), cd_(cd) {}
  std::string charset_;
  iconv_t cd_;
};

// The WHATWG "x-user-defined" encoding: ASCII, and bytes 0x80-0xFF to U+F780-U+F7FF.
class UserDefinedEncoding final : public Encoding {
 public:
  Status Decode(std::string_view in, std::string* out, size_t* consumed) override {
    for (char c : in) {
      auto b = static_cast<unsigned char>(c);
      AppendUtf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    }
    *consumed = in.size();
    return Status::OK();
  }
  Result<std::string> Encode(std::string_view utf8) const override {
    for (char c : utf8) {
      if (static_cast<unsigned char>(c) >= 0x80) return Status::Invalid("not ASCII");
    }
    return std::string(utf8);
  }
};

// Means that the stream holds fewer than two bytes, too few to tell whether a mark is there. It is
// one shared value so that IsShortSource can recognise it.
const Status& ShortSource() {
  static const Status kErr(platform::Code::kInvalid, "transform: short source buffer");
  return kErr;
}

// What to do when no mark is found: fail, or assume the given byte order.
enum class BomDefault { kRequired, kBigEndian, kLittleEndian };

// Picks the byte order from the first two bytes of the stream, wherever reading is to start. The
// stream must be seekable, as the position has to be put back.
Result<std::unique_ptr<Encoding>> OpenBomEncoding(reader::ByteStream& file, BomDefault dflt) {
  auto* seekable = dynamic_cast<reader::SeekableStream*>(&file);
  if (seekable == nullptr)
    return Status::Unsupported("source type not support by BOM based encoding");
  SKARVEL_ASSIGN_OR_RETURN(int64_t start, seekable->Seek(0, reader::Whence::kCurrent));
  // Reading may resume in the middle of a file, but the mark is at its start.
  SKARVEL_ASSIGN_OR_RETURN(int64_t ignored, seekable->Seek(0, reader::Whence::kStart));
  (void)ignored;
  char mark[2];
  size_t got = 0;
  Status err;
  // A read may return a single byte, so this goes on until both are there. An OK read of nothing
  // ends it too, or it could spin.
  while (got < 2) {
    size_t n = 0;
    err = file.Read(std::span<char>(mark + got, 2 - got), &n);
    got += n;
    if (!err.ok() || n == 0) break;
  }
  auto restore = [&]() -> Status {
    auto r = seekable->Seek(start, reader::Whence::kStart);
    return r.ok() ? Status::OK() : r.status();
  };
  if (got < 2) {
    // The position is put back before an error is returned, so that a later attempt starts from
    // the same place.
    SKARVEL_RETURN_IF_ERROR(restore());
    // The end of the data is not passed on as such; it becomes the short-source status.
    if (!err.ok() && !reader::IsEndOfFile(err)) return err;
    return ShortSource();
  }
  std::optional<bool> big_endian;
  if (mark[0] == '\xFE' && mark[1] == '\xFF') big_endian = true;
  if (mark[0] == '\xFF' && mark[1] == '\xFE') big_endian = false;
  // With start at 0 and a mark found, the stream stays at offset 2, so the mark is not decoded as
  // text. Otherwise it returns to start: 0 without a mark, or say 100 when resuming.
  if (start != 0 || !big_endian) SKARVEL_RETURN_IF_ERROR(restore());
  if (!big_endian) {
    if (dflt == BomDefault::kRequired) {
      return Status::Invalid("encoding: missing byte order mark");
    }
    big_endian = dflt == BomDefault::kBigEndian;
  }
  return std::unique_ptr<Encoding>(std::make_unique<Utf16Encoding>(*big_endian));
}

// Makes a factory without opening anything. A charset that iconv lacks is therefore reported when
// the factory is called, not when the name is looked up.
EncodingFactory FactoryFor(const EncodingDef& def) {
  switch (def.kind) {
    case EncodingKind::kPlain:
      return [](reader::ByteStream&) -> Result<std::unique_ptr<Encoding>> {
        return std::unique_ptr<Encoding>(std::make_unique<PlainEncoding>());
      };
    case EncodingKind::kUtf8:
      return [](reader::ByteStream&) -> Result<std::unique_ptr<Encoding>> {
        return std::unique_ptr<Encoding>(std::make_unique<Utf8Encoding>());
      };
    case EncodingKind::kUtf16BE:
    case EncodingKind::kUtf16LE: {
      bool be = def.kind == EncodingKind::kUtf16BE;
      return [be](reader::ByteStream&) -> Result<std::unique_ptr<Encoding>> {
        return std::unique_ptr<Encoding>(std::make_unique<Utf16Encoding>(be));
      };
    }
    case EncodingKind::kUtf16Bom:
      return [](reader::ByteStream& f) { return OpenBomEncoding(f, BomDefault::kRequired); };
    case EncodingKind::kUtf16BEBom:
      return [](reader::ByteStream& f) { return OpenBomEncoding(f, BomDefault::kBigEndian); };
    case EncodingKind::kUtf16LEBom:
      return [](reader::ByteStream& f) { return OpenBomEncoding(f, BomDefault::kLittleEndian); };
    case EncodingKind::kSingleByte: {
      // The factory keeps its own copy of the name, so it does not depend on def staying alive.
      std::string cs(def.charset);
      return [cs](reader::ByteStream&) -> Result<std::unique_ptr<Encoding>> {
        SKARVEL_ASSIGN_OR_RETURN(auto table, LoadByteTable(cs));
        return std::unique_ptr<Encoding>(std::make_unique<SingleByteEncoding>(std::move(table)));
      };
    }
    case EncodingKind::kMultiByte: {
      std::string cs(def.charset);
      return [cs](reader::ByteStream&) { return IconvEncoding::Open(cs); };
    }
    case EncodingKind::kUserDefined:
      return [](reader::ByteStream&) -> Result<std::unique_ptr<Encoding>> {
        return std::unique_ptr<Encoding>(std::make_unique<UserDefinedEncoding>());
      };
  }
  // Reached just for a kind outside the enumerators handled above.
  return nullptr;
}

}  // namespace

// An unknown name gives nullopt, which differs from a known encoding whose factory later fails.
std::optional<EncodingFactory> FindEncoding(std::string_view name) {
  const EncodingDef* def = LookupEncoding(name);
  if (def == nullptr) return std::nullopt;
  return FactoryFor(*def);
}

bool IsShortSource(const Status& s) { return s == ShortSource(); }

std::unique_ptr<Encoding> NewPlainEncoding() { return std::make_unique<PlainEncoding>(); }

}  // namespace torva::reader::readfile
