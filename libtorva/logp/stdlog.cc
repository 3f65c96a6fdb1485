/*
 * Formats plain messages with a local time prefix and writes them to standard error, unless the
 * process-wide discard flag is set. The flag is independent of other data, so relaxed ordering is
 * enough.
 */
#include "libtorva/logp/stdlog.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

namespace torva::logp {
namespace {
std::atomic<bool> g_discard{false};

std::string Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  // With a four-digit year the prefix takes 20 characters, which fits the buffer.
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(message);
  line.push_back('\n');
  return line;
}

void WriteAll(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}
}  // namespace

void StdLogPrint(std::string_view message) {
  if (g_discard.load(std::memory_order_relaxed)) return;
  WriteAll(Line(message));
}

void StdLogFatal(std::string_view message) {
  // Discarding suppresses only the text; the process still exits with status 1.
  if (!g_discard.load(std::memory_order_relaxed)) WriteAll(Line(message));
  std::exit(1);
}

void StdLogDiscard(bool discard) { g_discard.store(discard, std::memory_order_relaxed); }

}  // namespace torva::logp
