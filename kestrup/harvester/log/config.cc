/*
 * Builds the harvester settings and checks the names in them, so a bad one fails before any file
 * is opened.
 */
#include "kestrup/harvester/log/config.h"

#include <fmt/format.h>

#include "libtorva/reader/line_terminator.h"
#include "libtorva/reader/readfile/encoding.h"

namespace kestrup::harvester::log {

platform::Result<Config> UnpackConfig(const torva::cfg::Config& input_subtree) {
  Config config;
  // A nil sub-tree keeps the defaults, which still go through both checks below.
  if (!input_subtree.IsNil()) SKARVEL_RETURN_IF_ERROR(input_subtree.Unpack(&config));
  // The parsed terminator is dropped; config keeps the name.
  SKARVEL_RETURN_IF_ERROR(torva::reader::ParseLineTerminator(config.line_terminator).status());
  if (!torva::reader::readfile::FindEncoding(config.encoding)) {
    return platform::Status::Invalid(fmt::format("unknown encoding('{}')", config.encoding));
  }
  return config;
}

}  // namespace kestrup::harvester::log
