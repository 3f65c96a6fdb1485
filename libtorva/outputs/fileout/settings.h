// Settings of the file output (section `output.file`).
#pragma once

#include <cstdint>
#include <string>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace torva::outputs::fileout {

inline constexpr uint32_t kMaxNumberOfFiles = 1024;

struct Settings {
  std::string path;                  // `path`: directory of the file; empty: the working directory
  std::string filename;              // `filename`: empty: the agent type name ("kestrup")
  uint64_t rotate_every_kb = 10240;  // `rotate_every_kb`: file size limit in units of 1024 bytes
  uint32_t number_of_files = 7;      // `number_of_files`: files kept, the current one included
  cfg::ConfigNamespace codec;        // `codec`: the event codec; unset: json
  cfg::FileMode permissions{0600};   // `permissions`: mode of the files it creates

  static void Describe(cfg::Record<Settings>& r) {
    r.Field("path", &Settings::path);
    r.Field("filename", &Settings::filename);
    r.Field("rotate_every_kb", &Settings::rotate_every_kb, "min=1");
    r.Field("number_of_files", &Settings::number_of_files);
    r.Field("codec", &Settings::codec);
    r.Field("permissions", &Settings::permissions);
  }

  // "The number_of_files to keep should be between 2 and 1024".
  platform::Status Validate() const;
};

}  // namespace torva::outputs::fileout
