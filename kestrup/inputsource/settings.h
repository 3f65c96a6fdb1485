// The settings of the network servers that the "tcp", "udp", "unix" and "syslog" inputs run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/common/transport/tls.h"
#include "platform/status.h"

namespace kestrup::inputsource {

// Permission bits of a socket file: an octal text ("0660") or an integer (YAML reads 0660 as
// octal already). Errors: "invalid file mode" for 512 (octal 1000) or more, `invalid file mode
// "<text>": not an octal number` for other texts.
struct SocketMode {
  uint32_t mode = 0;
  static platform::Status Unpack(const torva::cfg::RawValue& raw, SocketMode* out);
};

struct TCPSettings {
  std::string host;  // host:port to listen on
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);
  torva::cfg::ByteSize max_message_size{20 * 1024 * 1024};
  int max_connections = 0;  // 0 or less: no limit
  std::optional<torva::common::transport::TLSConfig> ssl;
  std::string line_delimiter = "\n";

  // "need to specify the host using the `host:port` syntax" when host is empty.
  platform::Status Validate() const;
  static void Describe(torva::cfg::Record<TCPSettings>& r);
};

struct UnixSettings {
  std::string path;
  std::optional<std::string> group;
  std::optional<SocketMode> mode;
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);
  torva::cfg::ByteSize max_message_size{20 * 1024 * 1024};
  int max_connections = 0;
  std::string line_delimiter = "\n";

  // "need to specify the path to the unix socket" when path is empty.
  platform::Status Validate() const;
  static void Describe(torva::cfg::Record<UnixSettings>& r);
};

struct UDPSettings {
  std::string host = "localhost:8080";
  torva::cfg::ByteSize max_message_size{10 * 1024};
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);
  torva::cfg::ByteSize read_buffer{0};  // 0: the system's default

  static void Describe(torva::cfg::Record<UDPSettings>& r);
};

// Overlay `config` on `*out` (which holds the defaults) and check. Sizes written without a unit
// are still read as bytes, after the deprecation warning "size now requires a unit (KiB, MiB,
// etc...), current value: <v>.".
platform::Status Unpack(const torva::cfg::Config& config, TCPSettings* out);
platform::Status Unpack(const torva::cfg::Config& config, UnixSettings* out);
platform::Status Unpack(const torva::cfg::Config& config, UDPSettings* out);

// The configuration warnings of the inputs, written by the logger "cfgwarn".
void WarnExperimental(std::string_view text);
void WarnBeta(std::string_view text);
void WarnDeprecated(std::string_view version, std::string_view text);

}  // namespace kestrup::inputsource
