/*
 * Assembles the stack of readers that turns a log file into messages. New builds it from the
 * bottom up, each reader holding a plain pointer to the one below, while the Chain owns them all.
 * The destructor therefore has to take them down in the opposite order.
 */
#include "kestrup/harvester/log/chain.h"

#include "libtorva/logp/logger.h"
#include "libtorva/reader/limit.h"
#include "libtorva/reader/multiline/multiline.h"
#include "libtorva/reader/readfile/line_reader.h"
#include "libtorva/reader/readfile/null_detector.h"
#include "libtorva/reader/readjson/docker_json.h"
#include "libtorva/reader/readjson/json_reader.h"
#include "libtorva/reader/strip_newline.h"

namespace kestrup::harvester::log {

namespace {

// Sends the messages of the lower readers to the "harvester" logger.
torva::reader::LogFunc HarvesterLog() {
  return [](torva::reader::LogLevel level, const std::string& msg) {
    // Created at the first message and shared by the readers of all chains.
    static const torva::logp::Logger log("harvester");
    switch (level) {
      case torva::reader::LogLevel::kDebug:
        log.Debugf("{}", msg);
        break;
      case torva::reader::LogLevel::kInfo:
        log.Infof("{}", msg);
        break;
      case torva::reader::LogLevel::kError:
        log.Errorf("{}", msg);
        break;
    }
  };
}

// Returns those of the two selectors that are switched on: both, one, or an empty list.
std::vector<std::string> NullByteSelectors() {
  std::vector<std::string> selectors;
  if (torva::logp::HasSelector("detect_null_bytes")) selectors.emplace_back("detect_null_bytes");
  if (torva::logp::HasSelector("*")) selectors.emplace_back("*");
  return selectors;
}

}  // namespace

// The standard does not promise that a vector destroys its elements from the back, so the readers
// are popped one by one. The stream follows, and the Log it reads from goes last.
Chain::~Chain() {
  while (!readers_.empty()) readers_.pop_back();
  stream_.reset();
  log_.reset();
}

platform::Result<std::unique_ptr<Chain>> Chain::New(
    Source* source, std::unique_ptr<torva::reader::readfile::Encoding> encoding,
    const Config& config) {
  namespace rd = torva::reader;
  // Plain new, as make_unique cannot reach the private constructor. An early return below destroys
  // the partly built chain, which the destructor handles because missing parts are just null or an
  // empty vector.
  std::unique_ptr<Chain> c(new Chain());
  SKARVEL_ASSIGN_OR_RETURN(c->terminator_, rd::ParseLineTerminator(config.line_terminator));
  SKARVEL_ASSIGN_OR_RETURN(c->log_, Log::New(source, config));
  c->stream_ =
      torva::reader::readfile::AppendReaders(c->log_.get(), NullByteSelectors(), HarvesterLog());

  SKARVEL_ASSIGN_OR_RETURN(
      auto lines,
      torva::reader::readfile::LineReader::New(
          c->stream_.get(), std::move(encoding), static_cast<size_t>(config.harvester_buffer_size),
          c->terminator_, HarvesterLog(), static_cast<size_t>(config.max_bytes)));
  // The bottom reader owns the line reader. Later readers take a raw pointer to back(), which
  // stays valid when the vector grows because only the unique_ptrs move, not the readers.
  c->readers_.push_back(std::make_unique<torva::reader::readfile::EncodeReader>(std::move(lines)));
  if (!config.docker_json.IsNil()) {
    torva::reader::readjson::ContainerConfig container;
    SKARVEL_RETURN_IF_ERROR(config.docker_json.Unpack(&container));
    c->readers_.push_back(std::make_unique<torva::reader::readjson::DockerJSONReader>(
        c->readers_.back().get(), container));
  }
  // Sits above the Docker reader, so with both configured it parses what that reader passes on.
  if (config.json) {
    c->readers_.push_back(std::make_unique<torva::reader::readjson::JSONReader>(
        c->readers_.back().get(), *config.json));
  }
  // Uses the same terminator as the line reader, and comes before the multi-line reader so that
  // lines are joined without their original endings.
  c->readers_.push_back(
      std::make_unique<rd::StripNewline>(c->readers_.back().get(), c->terminator_));
  if (config.multiline) {
    SKARVEL_ASSIGN_OR_RETURN(
        auto ml, torva::reader::multiline::Reader::New(c->readers_.back().get(), "\n",
                                                       config.max_bytes, *config.multiline));
    c->readers_.push_back(std::move(ml));
  }
  // Placed last so that the limit applies to the finished message, after decoding and joining. It
  // is added unconditionally.
  c->readers_.push_back(std::make_unique<rd::LimitReader>(c->readers_.back().get(),
                                                          static_cast<size_t>(config.max_bytes)));
  return c;
}

}  // namespace kestrup::harvester::log
