// The framework's version and the build facts compiled into the program.
#pragma once

#include <string>
#include <string_view>

namespace torva::version {

// The framework's release number.
inline constexpr std::string_view kDefaultTorvaVersion = "7.8.0";

// The release qualifier compiled in (SKARVEL_VERSION_QUALIFIER), empty for a plain release.
std::string_view Qualifier();

// kDefaultTorvaVersion, followed by "-" and the qualifier when one is compiled in.
std::string GetDefaultVersion();

// The source commit compiled in (SKARVEL_COMMIT), "unknown" by default.
std::string_view Commit();

// The build time compiled in (SKARVEL_BUILD_TIME, RFC 3339), "unknown" by default.
std::string_view BuildTime();

// The processor architecture word of this build ("amd64", "arm64", ...).
std::string_view Arch();

// `rfc3339` in its long text form ("2020-06-01 12:30:00 +0000 UTC"), or "unknown" when it is not
// an RFC 3339 timestamp or is the zero time.
std::string FormatBuildTime(std::string_view rfc3339);

}  // namespace torva::version
