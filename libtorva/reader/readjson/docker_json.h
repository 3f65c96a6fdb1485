// The container-log reader: unwraps the lines that container runtimes write (one JSON object per
// line, or the space-separated CRI format) into their text, time and stream, joins the lines the
// runtime split, and keeps only the configured stream.
#pragma once

#include <memory>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/common/json_decoder.h"
#include "libtorva/reader/message.h"
#include "libtorva/reader/reader.h"
#include "platform/status.h"

namespace torva::reader::readjson {

// The `docker-json` settings of a harvester, set by the container inputs.
struct ContainerConfig {
  std::string stream = "all";   // "all", "stdout" or "stderr"
  bool partial = false;         // join the lines the runtime split
  std::string format = "auto";  // "auto", "docker", "json-file" or "cri" (letter case ignored)
  bool cri_flags = false;       // CRI lines carry a flags column

  static void Describe(cfg::Record<ContainerConfig>& r) {
    r.Field("stream", &ContainerConfig::stream);
    r.Field("partial", &ContainerConfig::partial);
    r.Field("format", &ContainerConfig::format);
    r.Field("cri_flags", &ContainerConfig::cri_flags);
  }
};

class DockerJSONReader final : public Reader {
 public:
  // `below` must outlive the reader.
  DockerJSONReader(Reader* below, const ContainerConfig& config);

  // A line that cannot be parsed is logged ("Parse line error: <cause>") and returned with
  // ErrLineUnparsable(), its bytes counted, so the harvester skips it. Lines of another stream are
  // dropped, their bytes added to the next message returned.
  platform::Status Next(Message* msg) override;

  // Parses one raw line into *msg (content, time and the `stream` field, `docker.attrs` for
  // JSON lines with attributes); *partial tells whether the runtime split the line. Exposed for
  // tests. Errors: "decoding docker JSON: ...", "parsing docker timestamp: ...",
  // "invalid CRI log format", "parsing CRI timestamp: ...".
  platform::Status ParseLine(Message* msg, bool* partial, std::string* stream);

 private:
  enum class Format { kAuto, kJson, kCri };
  platform::Status ParseJson(Message* msg, bool* partial, std::string* stream);
  platform::Status ParseCri(Message* msg, bool* partial, std::string* stream);

  Reader* below_;
  std::string stream_;
  bool partial_;
  bool cri_flags_;
  Format format_;
  common::JsonDecoder decoder_;
  Message next_;  // the continuation lines of a split message
};

}  // namespace torva::reader::readjson
