/*
 * Turns a named logger into a reader callback: the returned function holds the logger built from
 * `name` and passes the message as a format argument, so braces in it stay literal.
 */
#include "libtorva/reader/readjson/log_sink.h"

#include "libtorva/logp/logger.h"

namespace torva::readjson {

reader::LogFunc NamedLogger(std::string name) {
  return [logger = logp::Logger(std::move(name))](reader::LogLevel level, const std::string& msg) {
    switch (level) {
      case reader::LogLevel::kDebug:
        logger.Debugf("{}", msg);
        break;
      case reader::LogLevel::kInfo:
        logger.Infof("{}", msg);
        break;
      case reader::LogLevel::kError:
        logger.Errorf("{}", msg);
        break;
    }
  };
}

}  // namespace torva::readjson
