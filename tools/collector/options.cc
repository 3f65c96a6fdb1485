/*
 * Turns command-line arguments into ParsedFlags and holds the usage text. ParseFlags walks the
 * arguments once, taking a value for each flag that needs one, and Number checks numeric values
 * against the range given at the call. The first error ends parsing. Fault settings are collected
 * as they appear and reconciled after the loop, so the order of a fault flag and its count does
 * not matter.
 */
#include "tools/collector/options.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

namespace tools::collector {

// The extern declaration in the header gives this array external linkage; a namespace-scope const
// would otherwise be local to this file.
const char kUsage[] =
    "usage: skarvel-collector [flags]\n"
    "  --host ADDR         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N            port; 0 picks a free one (default 0); the first line on standard\n"
    "                      error names the address in use\n"
    "  --app-id ID         required App_id header value (default: any non-empty value)\n"
    "  --token-file PATH   file whose first line is the required Token header value\n"
    "                      (default: $SKARVEL_COLLECTOR_TOKEN when set, else not checked)\n"
    "  --output PATH       where event lines go: a file (appended), - for standard output\n"
    "                      (default), or an empty text to only count them\n"
    "  --status CODE       answer batch requests with CODE (200..599) instead of 200\n"
    "  --stall-ms N        delay the answer to batch requests by N milliseconds\n"
    "  --close             drop batch connections after the request head, without an answer\n"
    "  --count N           apply the faults above to the next N batch requests (default 1)\n"
    "  --always            apply them to every batch request\n"
    "  --max-body BYTES    limit of one decompressed body (default 1 GiB)\n"
    "  --idle-timeout S    close idle connections after S seconds (default 60)\n"
    "endpoints: POST /control with a JSON rule such as {\"status\":500,\"count\":3},\n"
    "           {\"stall_ms\":2000,\"always\":true}, {\"close\":true} or {} to clear;\n"
    "           GET /stats for the counters\n";

namespace {

// Accepts the text only if it is a number from end to end and lies within min and max, both
// included. Values too large for T fail in from_chars: 70000 for uint16_t is an error and does not
// wrap around.
template <typename T>
platform::Result<T> Number(const std::string& flag, const std::string& text, T min, T max) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) {
    return platform::Status::Invalid("invalid value for " + flag + ": " + text);
  }
  return v;
}

}  // namespace

platform::Result<ParsedFlags> ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags f;
  bool fault_given = false;
  bool count_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Advances i, so the loop steps over the value. The reference flag stays bound to the flag
    // itself, which keeps the error texts below correct after the step.
    auto value = [&]() -> platform::Result<std::string> {
      if (i + 1 >= args.size()) return platform::Status::Invalid("flag needs a value: " + flag);
      return args[++i];
    };
    if (flag == "--help" || flag == "-h") {
      // Parsing goes on after this, so a later bad flag still makes the whole call fail.
      f.help = true;
    } else if (flag == "--always") {
      // --always and --count write the same field, so the later one wins.
      f.options.faults.count = FaultRule::kAlways;
      count_given = true;
    } else if (flag == "--close") {
      f.options.faults.fault.close = true;
      fault_given = true;
    } else {
      // The value is taken before the flag is recognized, so an unknown flag at the very end is
      // reported as lacking a value.
      SKARVEL_ASSIGN_OR_RETURN(std::string v, value());
      if (flag == "--host") {
        f.options.host = v;
      } else if (flag == "--port") {
        SKARVEL_ASSIGN_OR_RETURN(f.options.port, Number<uint16_t>(flag, v, 0, 65535));
      } else if (flag == "--app-id") {
        f.options.app_id = v;
      } else if (flag == "--token-file") {
        f.token_file = v;
      } else if (flag == "--output") {
        f.options.output = v;
      } else if (flag == "--status") {
        SKARVEL_ASSIGN_OR_RETURN(f.options.faults.fault.status, Number<int>(flag, v, 200, 599));
        fault_given = true;
      } else if (flag == "--stall-ms") {
        SKARVEL_ASSIGN_OR_RETURN(int64_t ms, Number<int64_t>(flag, v, 0, 24 * 3600 * 1000));
        f.options.faults.fault.stall = std::chrono::milliseconds(ms);
        fault_given = true;
      } else if (flag == "--count") {
        SKARVEL_ASSIGN_OR_RETURN(f.options.faults.count, Number<int64_t>(flag, v, 0, INT64_MAX));
        count_given = true;
      } else if (flag == "--max-body") {
        SKARVEL_ASSIGN_OR_RETURN(f.options.max_body, Number<size_t>(flag, v, 1, SIZE_MAX));
      } else if (flag == "--idle-timeout") {
        SKARVEL_ASSIGN_OR_RETURN(f.options.idle_timeout_seconds, Number<int>(flag, v, 1, 86400));
      } else {
        return platform::Status::Invalid("unknown flag: " + flag);
      }
    }
  }
  // A fault without a count applies once: "--status 500" alone gives a count of 1.
  if (fault_given && !count_given) f.options.faults.count = 1;
  // Without a fault there is nothing to count, so a lone --count or --always is reset to the
  // default rule.
  if (!fault_given) f.options.faults = FaultRule{};
  return f;
}

}  // namespace tools::collector
