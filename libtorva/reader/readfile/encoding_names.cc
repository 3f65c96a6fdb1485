/*
 * Turns a configured encoding name into the conversion kind and iconv charset that stand for it.
 * Two constant tables, the configuration's names and the WHATWG labels, are merged on the first
 * look-up into one hash map that later look-ups share and only read. LookupEncoding normalises the
 * name it is given and makes a single search in that map. Only the query is folded to lower case,
 * so the spellings in both tables have to be lower case already. The map's keys are views of
 * string literals, so it holds no copies of the names.
 */
#include "libtorva/reader/readfile/encoding_names.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace torva::reader::readfile {
namespace {

using K = EncodingKind;

// One spelling and its definition. The array of these is constexpr, so the rows are ready before
// any code runs.
struct Name {
  // Has to be lower case without surrounding white space: LookupEncoding folds and trims the
  // query, so a row such as "GBK" could not be found.
  std::string_view name;
  // The charset is empty for the kinds that are not code pages. Index() copies this value, so
  // look-ups hand out the map's copy and not this row.
  EncodingDef def;
};

// The configuration's own names; these win over WHATWG labels of the same spelling.
constexpr Name kOwnNames[] = {
    {"nop", {K::kPlain, ""}},
    {"plain", {K::kPlain, ""}},
    {"utf-8", {K::kUtf8, ""}},
    {"utf8", {K::kUtf8, ""}},
    {"unicode-1-1-utf-8", {K::kUtf8, ""}},
    {"gbk", {K::kMultiByte, "GBK"}},
    {"iso8859-1", {K::kSingleByte, "ISO-8859-1"}},
    {"iso8859-2", {K::kSingleByte, "ISO-8859-2"}},
    {"iso8859-3", {K::kSingleByte, "ISO-8859-3"}},
    {"iso8859-4", {K::kSingleByte, "ISO-8859-4"}},
    {"iso8859-5", {K::kSingleByte, "ISO-8859-5"}},
    {"iso8859-6", {K::kSingleByte, "ISO-8859-6"}},
    {"iso8859-7", {K::kSingleByte, "ISO-8859-7"}},
    {"iso8859-8", {K::kSingleByte, "ISO-8859-8"}},
    {"iso8859-9", {K::kSingleByte, "ISO-8859-9"}},
    {"iso8859-10", {K::kSingleByte, "ISO-8859-10"}},
    {"iso8859-13", {K::kSingleByte, "ISO-8859-13"}},
    {"iso8859-14", {K::kSingleByte, "ISO-8859-14"}},
    {"iso8859-15", {K::kSingleByte, "ISO-8859-15"}},
    {"iso8859-16", {K::kSingleByte, "ISO-8859-16"}},
    {"iso8859-6e", {K::kSingleByte, "ISO-8859-6"}},
    {"iso8859-6i", {K::kSingleByte, "ISO-8859-6"}},
    {"iso8859-8e", {K::kSingleByte, "ISO-8859-8"}},
    {"iso8859-8i", {K::kSingleByte, "ISO-8859-8"}},
    {"cp437", {K::kSingleByte, "CP437"}},
    {"cp850", {K::kSingleByte, "CP850"}},
    {"cp852", {K::kSingleByte, "CP852"}},
    {"cp855", {K::kSingleByte, "CP855"}},
    {"cp858", {K::kSingleByte, "CP858"}},
    {"cp860", {K::kSingleByte, "CP860"}},
    {"cp862", {K::kSingleByte, "CP862"}},
    {"cp863", {K::kSingleByte, "CP863"}},
    {"cp865", {K::kSingleByte, "CP865"}},
    {"cp866", {K::kSingleByte, "CP866"}},
    {"ebcdic-037", {K::kSingleByte, "IBM037"}},
    {"ebcdic-1047", {K::kSingleByte, "IBM1047"}},
    {"ebcdic-1040", {K::kSingleByte, "IBM1140"}},  // the name says 1040; the code page is 1140
    {"koi8r", {K::kSingleByte, "KOI8-R"}},
    {"koi8u", {K::kSingleByte, "KOI8-U"}},
    {"macintosh", {K::kSingleByte, "MACINTOSH"}},
    {"macintosh-cyrillic", {K::kSingleByte, "MAC-CYRILLIC"}},
    {"windows1250", {K::kSingleByte, "CP1250"}},
    {"windows1251", {K::kSingleByte, "CP1251"}},
    {"windows1252", {K::kSingleByte, "CP1252"}},
    {"windows1253", {K::kSingleByte, "CP1253"}},
    {"windows1254", {K::kSingleByte, "CP1254"}},
    {"windows1255", {K::kSingleByte, "CP1255"}},
    {"windows1256", {K::kSingleByte, "CP1256"}},
    {"windows1257", {K::kSingleByte, "CP1257"}},
    {"windows1258", {K::kSingleByte, "CP1258"}},
    {"windows874", {K::kSingleByte, "CP874"}},
    {"utf-16-bom", {K::kUtf16Bom, ""}},
    {"utf-16be-bom", {K::kUtf16BEBom, ""}},
    {"utf-16le-bom", {K::kUtf16LEBom, ""}},
};

// One definition with many spellings. An encoding may take several rows, as ISO-8859-8 does. The
// vectors are filled during static initialisation, unlike the constexpr table above, so no look-up
// may run from another source file's static initialiser: the map could be built before the labels
// exist, and it is built only once.
struct Labels {
  EncodingDef def;
  // The views point to string literals, which last as long as the process, so the map can keep
  // them as keys.
  std::vector<std::string_view> labels;
};

// The labels of the WHATWG Encoding Standard, by encoding. The "replacement" encoding, which
// turns a whole stream into one U+FFFD, is left out: a log shipper has no use for it.
const Labels kWhatwg[] = {
    {{K::kUtf8, ""},
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {{K::kSingleByte, "CP866"}, {"866", "cp866", "csibm866", "ibm866"}},
    {{K::kSingleByte, "ISO-8859-2"},
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
      "iso_8859-2:1987", "l2", "latin2"}},
    {{K::kSingleByte, "ISO-8859-3"},
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
      "iso_8859-3:1988", "l3", "latin3"}},
    {{K::kSingleByte, "ISO-8859-4"},
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
      "iso_8859-4:1988", "l4", "latin4"}},
    {{K::kSingleByte, "ISO-8859-5"},
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5", "iso_8859-5:1988"}},
    {{K::kSingleByte, "ISO-8859-6"},
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6", "iso_8859-6:1987"}},
    {{K::kSingleByte, "ISO-8859-7"},
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {{K::kSingleByte, "ISO-8859-8"},
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {{K::kSingleByte, "ISO-8859-8"}, {"csiso88598i", "iso-8859-8-i", "logical"}},
    {{K::kSingleByte, "ISO-8859-10"},
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {{K::kSingleByte, "ISO-8859-13"}, {"iso-8859-13", "iso8859-13", "iso885913"}},
    {{K::kSingleByte, "ISO-8859-14"}, {"iso-8859-14", "iso8859-14", "iso885914"}},
    {{K::kSingleByte, "ISO-8859-15"},
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {{K::kSingleByte, "ISO-8859-16"}, {"iso-8859-16"}},
    {{K::kSingleByte, "KOI8-R"}, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {{K::kSingleByte, "KOI8-U"}, {"koi8-ru", "koi8-u"}},
    {{K::kSingleByte, "MACINTOSH"}, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {{K::kSingleByte, "CP874"},
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {{K::kSingleByte, "CP1250"}, {"cp1250", "windows-1250", "x-cp1250"}},
    {{K::kSingleByte, "CP1251"}, {"cp1251", "windows-1251", "x-cp1251"}},
    {{K::kSingleByte, "CP1252"},
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"}},
    {{K::kSingleByte, "CP1253"}, {"cp1253", "windows-1253", "x-cp1253"}},
    {{K::kSingleByte, "CP1254"},
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {{K::kSingleByte, "CP1255"}, {"cp1255", "windows-1255", "x-cp1255"}},
    {{K::kSingleByte, "CP1256"}, {"cp1256", "windows-1256", "x-cp1256"}},
    {{K::kSingleByte, "CP1257"}, {"cp1257", "windows-1257", "x-cp1257"}},
    {{K::kSingleByte, "CP1258"}, {"cp1258", "windows-1258", "x-cp1258"}},
    {{K::kSingleByte, "MAC-CYRILLIC"}, {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {{K::kMultiByte, "GBK"},
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk"}},
    {{K::kMultiByte, "GB18030"}, {"gb18030"}},
    {{K::kMultiByte, "BIG5-HKSCS"}, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {{K::kMultiByte, "EUC-JP"}, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {{K::kMultiByte, "ISO-2022-JP"}, {"csiso2022jp", "iso-2022-jp"}},
    {{K::kMultiByte, "WINDOWS-31J"},
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
      "x-sjis"}},
    {{K::kMultiByte, "CP949"},
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {{K::kUtf16BE, ""}, {"unicodefffe", "utf-16be"}},
    {{K::kUtf16LE, ""},
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {{K::kUserDefined, ""}, {"x-user-defined"}},
};

// Builds the merged map on the first call. Initialisation of a function-local static is
// thread-safe, so concurrent first callers wait for one build; nothing changes the map afterwards,
// so reading it needs no lock.
const std::unordered_map<std::string_view, EncodingDef>& Index() {
  static const auto* index = [] {
    // Allocated and not deleted, so the definitions that LookupEncoding points to stay valid even
    // while other statics are destroyed at exit.
    auto* m = new std::unordered_map<std::string_view, EncodingDef>();
    // The labels have to go in first, because the assignments below overwrite entries that are
    // already there.
    for (const auto& l : kWhatwg) {
      // Assignment through operator[] replaces an existing key, so a label listed in two rows
      // would take the definition of the later row.
      for (auto label : l.labels) (*m)[label] = l.def;
    }
    // For example, "iso8859-1" arrives from the labels as CP1252 and becomes ISO-8859-1 here,
    // while "iso-8859-1", which is not in the own names, stays CP1252.
    for (const auto& n : kOwnNames) (*m)[n.name] = n.def;  // own names win
    return m;
  }();
  return *index;
}

}  // namespace

// The result points into the shared map: the caller does not own it and may keep it. For example,
// "  Latin1 " is trimmed to "Latin1", folded to "latin1" and found as CP1252.
const EncodingDef* LookupEncoding(std::string_view name) {
  // Five characters only. A vertical tab is not among them, so a name with one at its end keeps it
  // and is not found.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  // The view refers to the caller's text, which must not be changed, so folding works on a copy.
  // The copy only has to live until the search below is done.
  std::string lower(name);
  // Folds ASCII letters alone, whatever the locale; bytes outside A to Z, including those of
  // multi-byte characters, stay as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested after trimming, so a name made only of white space also means "plain". This relies on
  // "plain" staying in kOwnNames.
  if (lower.empty()) lower = "plain";
  const auto& index = Index();
  // find() does not insert, unlike operator[], so an unknown name leaves the shared map unchanged.
  auto it = index.find(lower);
  return it == index.end() ? nullptr : &it->second;
}

}  // namespace torva::reader::readfile
