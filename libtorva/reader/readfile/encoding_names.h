// The look-up table of encoding names: the configuration's own names first, then the labels of
// the WHATWG Encoding Standard.
#pragma once

#include <string_view>

namespace torva::reader::readfile {

enum class EncodingKind {
  kPlain,
  kUtf8,
  kUtf16BE,
  kUtf16LE,
  kUtf16Bom,    // byte order from a mark that must be present
  kUtf16BEBom,  // big-endian unless a mark says otherwise
  kUtf16LEBom,  // little-endian unless a mark says otherwise
  kSingleByte,  // a code page of one byte per character, through iconv
  kMultiByte,   // a code page of several bytes per character, through iconv
  kUserDefined,
};

struct EncodingDef {
  EncodingKind kind;
  std::string_view charset;  // the iconv name for code pages
};

// The encoding for a name, looked up in lower case with surrounding ASCII white space removed;
// nullptr when unknown. The empty name is "plain".
const EncodingDef* LookupEncoding(std::string_view name);

}  // namespace torva::reader::readfile
