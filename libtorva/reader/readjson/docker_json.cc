/*
 * Turns the raw lines pulled from the reader below into messages that hold the text, time and
 * stream name. Next drives the work: ParseLine picks the JSON or CRI parser, the pieces of a split
 * line are gathered through next_ when joining is on, and the stream filter runs last. One byte
 * count spans joined pieces and dropped lines, so a message accounts for the input consumed since
 * the previous return. The decoder and next_ are reused between calls, so a reader serves one
 * caller at a time.
 */
#include "libtorva/reader/readjson/docker_json.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/reader/readjson/rfc3339.h"

namespace torva::reader::readjson {

namespace {

const logp::Logger& Log() {
  static const logp::Logger log("reader_docker_json");
  return log;
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Converts nanoseconds since the epoch to the clock's own tick; where that tick is coarser than a
// nanosecond, the finer digits are cut off.
std::chrono::system_clock::time_point ToTimePoint(const common::Time& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(t.UnixNanos())));
}

// Creates the field map when the message has none, so a caller may use msg->fields right
// afterwards, as ParseJson does for docker.attrs.
void SetStream(Message* msg, const std::string& stream) {
  if (!msg->fields) msg->fields.emplace();
  (void)msg->fields->Put("stream", stream);
}

// The bytes of a line that cannot be parsed still move the offset, but nothing of it is published.
platform::Status Unparsable(Message* msg) {
  msg->content.clear();
  msg->fields.reset();
  return ErrLineUnparsable();
}

}  // namespace

DockerJSONReader::DockerJSONReader(Reader* below, const ContainerConfig& config)
    : below_(below),
      stream_(config.stream),
      partial_(config.partial),
      cri_flags_(config.cri_flags) {
  const std::string format = Lower(config.format);
  if (format == "cri") {
    format_ = Format::kCri;
  } else if (format == "docker" || format == "json-file") {
    format_ = Format::kJson;
  } else {
    // Unrecognized names land here too, so a misspelt format means detection line by line, not an
    // error.
    format_ = Format::kAuto;
  }
}

platform::Status DockerJSONReader::ParseLine(Message* msg, bool* partial, std::string* stream) {
  // In auto mode the choice is made afresh for each line and is not stored, so one log may mix
  // both formats. An empty line goes to ParseCri, which rejects it for having too few columns.
  Format f = format_;
  if (f == Format::kAuto)
    f = !msg->content.empty() && msg->content[0] == '{' ? Format::kJson : Format::kCri;
  return f == Format::kJson ? ParseJson(msg, partial, stream) : ParseCri(msg, partial, stream);
}

platform::Status DockerJSONReader::ParseJson(Message* msg, bool* partial, std::string* stream) {
  auto decoded = decoder_.Decode(msg->content);
  if (!decoded.ok()) {
    return platform::Status::Invalid("decoding docker JSON: " + decoded.status().message());
  }
  const common::MapStr* obj = decoded->AsMap();
  if (obj == nullptr) return platform::Status::Invalid("decoding docker JSON: not an object");
  // Gives empty text for a key that is absent or not a string, so a missing time surfaces as a
  // timestamp error and a missing log as an empty, partial piece.
  auto text = [obj](std::string_view key) -> std::string {
    const common::Value* v = obj->Find(key);
    const std::string* s = v ? v->AsString() : nullptr;
    return s ? *s : std::string();
  };
  const std::string time = text("time");
  common::Time ts;
  auto parsed = ParseRFC3339(time);
  if (!parsed.ok()) {
    return platform::Status::Invalid("parsing docker timestamp: " + parsed.status().message());
  }
  *stream = text("stream");
  std::string log = text("log");
  msg->ts = ToTimePoint(*parsed);
  SetStream(msg, *stream);
  if (const common::Value* attrs = obj->Find("attrs")) {
    if (const common::MapStr* m = attrs->AsMap(); m != nullptr && !m->empty()) {
      (void)msg->fields->Put("docker.attrs", *m);
    }
  }
  *partial = log.empty() || log.back() != '\n';
  msg->content = std::move(log);
  return platform::Status::OK();
}

platform::Status DockerJSONReader::ParseCri(Message* msg, bool* partial, std::string* stream) {
  // The last column takes the whole remainder, so spaces in the text survive: with three columns,
  // a time followed by "stderr a b c" yields the text "a b c".
  const size_t want = cri_flags_ ? 4 : 3;
  std::vector<std::string_view> parts;
  std::string_view rest = msg->content;
  while (parts.size() + 1 < want) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
  }
  parts.push_back(rest);
  if (parts.size() < want) return platform::Status::Invalid("invalid CRI log format");
  auto parsed = ParseRFC3339(parts[0]);
  if (!parsed.ok()) {
    return platform::Status::Invalid("parsing CRI timestamp: " + parsed.status().message());
  }
  *partial = false;
  if (cri_flags_) {
    // The flags column is a colon-separated list of tags. A tag equal to P marks the line as
    // split, so "P:x" counts and "PX" does not.
    std::string_view flags = parts[2];
    while (true) {
      size_t colon = flags.find(':');
      if (flags.substr(0, colon) == "P") *partial = true;
      if (colon == std::string_view::npos) break;
      flags.remove_prefix(colon + 1);
    }
  }
  *stream = std::string(parts[1]);
  // Copied before msg->content is replaced, because the views in parts point into it. A split
  // piece then loses its line ending, so that the next piece can follow it directly.
  std::string text(parts.back());
  if (*partial) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  msg->ts = ToTimePoint(*parsed);
  SetStream(msg, *stream);
  msg->content = std::move(text);
  return platform::Status::OK();
}

platform::Status DockerJSONReader::Next(Message* msg) {
  int64_t bytes = 0;
  while (true) {
    platform::Status err = below_->Next(msg);
    bytes += msg->bytes;
    msg->bytes = bytes;
    // The error goes up with msg->bytes already covering the lines dropped earlier in this call.
    if (!err.ok()) return err;

    bool partial = false;
    std::string stream;
    platform::Status st = ParseLine(msg, &partial, &stream);
    if (!st.ok()) {
      Log().Errorf("Parse line error: {}", st.message());
      return Unparsable(msg);
    }
    // Each pass overwrites partial and stream, so the loop runs until a piece is marked complete
    // and one message can span many lines.
    while (partial_ && partial) {
      err = below_->Next(&next_);
      bytes += next_.bytes;
      msg->bytes = bytes;
      if (!err.ok()) return err;
      // The continuation's time and stream replace the first line's.
      next_.fields = std::move(msg->fields);
      // The fields travel in next_ for this call, so the parser adds to the map built by the
      // earlier pieces; they return to msg before the status is checked.
      st = ParseLine(&next_, &partial, &stream);
      msg->fields = std::move(next_.fields);
      if (!st.ok()) {
        Log().Errorf("Parse line error: {}", st.message());
        return Unparsable(msg);
      }
      msg->ts = next_.ts;
      msg->content += next_.content;
    }
    // A rejected message loops without resetting the byte count: dropping 40 bytes and then
    // accepting a line of 30 returns 70.
    if (stream_ != "all" && stream_ != stream) continue;
    return platform::Status::OK();
  }
}

}  // namespace torva::reader::readjson
