// Command-line flags of skarvel-collector.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "tools/collector/collector.h"

namespace tools::collector {

// Usage text printed for --help and after a flag error.
extern const char kUsage[];

struct ParsedFlags {
  CollectorOptions options;
  std::string token_file;  // read by the program; the token itself never appears on a command line
  bool help = false;
};

// Parses the arguments after the program name. Fails with a text naming the offending flag.
platform::Result<ParsedFlags> ParseFlags(const std::vector<std::string>& args);

}  // namespace tools::collector
