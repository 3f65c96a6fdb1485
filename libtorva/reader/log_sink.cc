/*
 * Builds a log callback that owns a named logger and routes each message to it by level.
 */
#include "libtorva/reader/log_sink.h"

#include "libtorva/logp/logger.h"

namespace torva::reader {

LogFunc NamedLogger(std::string name) {
  return [logger = logp::Logger(std::move(name))](LogLevel level, const std::string& msg) {
    switch (level) {
      case LogLevel::kDebug:
        // The text goes in as an argument, so braces inside it are not read as placeholders.
        logger.Debugf("{}", msg);
        break;
      case LogLevel::kInfo:
        logger.Infof("{}", msg);
        break;
      case LogLevel::kError:
        logger.Errorf("{}", msg);
        break;
    }
  };
}

}  // namespace torva::reader
