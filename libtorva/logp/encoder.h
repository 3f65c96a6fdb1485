// The two record layouts: tab-separated text and JSON lines.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "libtorva/logp/field.h"
#include "libtorva/logp/level.h"

namespace torva::logp {

// One record as handed to an encoder. Views stay valid only for the encoding call.
struct Entry {
  std::chrono::system_clock::time_point time;
  Severity severity = Severity::kInfo;
  std::string_view logger = {};       // full dotted name; empty for the root logger
  std::string_view caller_file = {};  // the source file's directory and name, "" when unknown
  int caller_line = 0;
  std::string_view message = {};
  std::span<const Field> context = {};  // fields of the logger (With), written first
  std::span<const Field> fields = {};   // fields of this record
};

// Local time as 2020-05-07T14:03:22.517+0200 ("Z" when the offset is zero).
std::string FormatTime(std::chrono::system_clock::time_point t);

// The last two components of a source path: "/src/libtorva/logp/logger.cc" -> "logp/logger.cc".
std::string_view CallerPath(std::string_view file);

struct Layout {
  bool json = false;
  bool ucx = false;  // common-schema key names and the "ucx.version" field
};

// Encodes one record as one line, line end included.
std::string Encode(const Entry& entry, Layout layout);

}  // namespace torva::logp
