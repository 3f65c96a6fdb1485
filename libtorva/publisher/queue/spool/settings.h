// The disk spool's settings (configuration section `queue.spool`). Read with
// `config.Unpack(&settings)`, which runs Validate after the fields are filled.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace torva::publisher::queue::spool {

// The serialisation of events in the spool file; the value is the first byte of every record.
enum class Codec : uint8_t { kJSON = 1, kUBJSON = 2, kCBOR = 3 };

struct Settings {
  std::string file_path;  // empty: "spool.dat" in the data directory
  cfg::FileMode file_permissions{0600};
  cfg::ByteSize file_size{uint64_t{100} << 20};
  cfg::ByteSize file_page_size{4096};
  bool file_prealloc = true;
  cfg::ByteSize write_buffer_size{uint64_t{1} << 20};
  std::chrono::nanoseconds write_flush_timeout = std::chrono::seconds(1);
  int64_t write_flush_events = 16384;
  std::string write_codec = "cbor";
  std::chrono::nanoseconds read_flush_timeout{0};

  static void Describe(torva::cfg::Record<Settings>& r) {
    r.Field("file.path", &Settings::file_path);
    r.Field("file.permissions", &Settings::file_permissions);
    r.Field("file.size", &Settings::file_size);
    r.Field("file.page_size", &Settings::file_page_size);
    r.Field("file.prealloc", &Settings::file_prealloc);
    r.Field("write.buffer_size", &Settings::write_buffer_size);
    r.Field("write.flush.timeout", &Settings::write_flush_timeout);
    r.Field("write.flush.events", &Settings::write_flush_events);
    r.Field("write.codec", &Settings::write_codec);
    r.Field("read.flush.timeout", &Settings::read_flush_timeout);
  }

  // Every broken rule, collected: "max size must be larger 1MiB", "permissions <mode> are not
  // regular file permissions", "file must be readable by current user", "file must be writable by
  // current user", "page_size (<n>) must be less then size (<n>)", "page_size (<n>) must be at
  // least 512", "page_size (<n>) must be at most 1GiB", and "codec '<name>' not available".
  platform::Status Validate() const;
};

// The codec of a name, letter case ignored: "codec '<name>' not available" for others.
platform::Result<Codec> ParseCodec(std::string_view name);

// A mode as `ls -l` shows it, without the type: "-rw-------", "-rwsr-x---".
std::string ModeText(uint32_t mode);

// The flush time-out the spool runs with: at least 100 ms.
std::chrono::nanoseconds EffectiveFlushTimeout(const Settings& s);

}  // namespace torva::publisher::queue::spool
