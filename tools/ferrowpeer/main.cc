// skarvel-ferrow-peer: a pipeline server for trying the "ferrow" output, for tests and benchmarks.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ferrowpeer/peer.h"

namespace {

constexpr char kUsage[] =
    "usage: skarvel-ferrow-peer [flags]\n"
    "  --host H             address to listen on [127.0.0.1]\n"
    "  --port P             port to listen on; 0 picks a free one [5044]\n"
    "  --output FILE        write every received document as a line to FILE when stopped\n"
    "  --ack-delay MS       wait before every acknowledgement [0]\n"
    "  --ack-steps K        acknowledge every window in K steps [1]\n"
    "  --fault N=KIND       misbehave at window N: delay, drop, drop-partial, bad-frame,\n"
    "                       bad-sequence (repeatable)\n"
    "  --every N=KIND       misbehave at every N-th window\n"
    "  --delay MS           how long the delay fault waits [1000]\n"
    "Prints \"skarvel-ferrow-peer listening on HOST:PORT\" on standard error when ready, and its\n"
    "counts as JSON when SIGINT or SIGTERM stops it.\n";

bool ToUint(std::string_view s, uint64_t* out) {
  return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), *out).ec == std::errc();
}

// Returns the exit code, so main can report a bad command line and leave in one statement.
int Usage(const std::string& why) {
  std::fprintf(stderr, "skarvel-ferrow-peer: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

// Parses the flags, runs the peer until a stop signal arrives, then writes the documents and the
// counts. Exits with 2 for bad flags and 1 when the peer cannot start.
int main(int argc, char** argv) {
  using namespace tools::ferrowpeer;
  PeerOptions options;
  options.port = 5044;
  options.delay = std::chrono::milliseconds(1000);
  std::string output;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // From here on each flag takes a value, so the next argument is consumed before the flag is
    // recognized.
    if (i + 1 >= args.size()) return Usage("missing value of " + a);
    const std::string v = args[++i];
    uint64_t n = 0;
    if (a == "--host") {
      options.host = v;
    } else if (a == "--port" && ToUint(v, &n) && n < 65536) {
      options.port = static_cast<uint16_t>(n);
    } else if (a == "--output") {
      output = v;
      // The peer stores documents only when asked to, which spares the memory when no file is
      // wanted.
      options.keep_documents = true;
    } else if (a == "--ack-delay" && ToUint(v, &n)) {
      options.ack_delay = std::chrono::milliseconds(n);
    } else if (a == "--ack-steps" && ToUint(v, &n) && n > 0) {
      options.ack_steps = static_cast<int>(n);
    } else if (a == "--delay" && ToUint(v, &n)) {
      options.delay = std::chrono::milliseconds(n);
    } else if (a == "--fault" || a == "--every") {
      const size_t eq = v.find('=');
      // Windows are numbered from 1, so 0 could not match any. For "3=drop", eq is 1, n becomes 3
      // and "drop" goes to ParseFault.
      if (eq == std::string::npos || !ToUint(std::string_view(v).substr(0, eq), &n) || n == 0) {
        return Usage("bad value of " + a + ": " + v);
      }
      auto fault = ParseFault(std::string_view(v).substr(eq + 1));
      if (!fault.ok()) return Usage(fault.status().message());
      if (a == "--fault") {
        // Repeated --fault flags add up, and a later one for the same window replaces the earlier.
        options.faults[n] = *fault;
      } else {
        // There is a single slot for the periodic fault, so the last --every wins.
        options.every = n;
        options.every_fault = *fault;
      }
    } else {
      return Usage("bad flag or value: " + a + " " + v);
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before Peer::Start, so that the threads it creates inherit the mask and the signals
  // wait for sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto peer = Peer::Start(options);
  if (!peer.ok()) {
    std::fprintf(stderr, "skarvel-ferrow-peer: %s\n", peer.status().message().c_str());
    return 1;
  }
  // Printed only after Start has succeeded, so the address carries the port really in use and
  // clients can connect once they see this line.
  std::fprintf(stderr, "skarvel-ferrow-peer listening on %s\n", (*peer)->address().c_str());
  std::fflush(stderr);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*peer)->Stop();
  // Stop has joined the connection threads by now, so no more documents can be added while the
  // file is written.
  if (!output.empty()) {
    std::ofstream out(output);
    for (const std::string& d : (*peer)->Documents()) out << d << '\n';
  }
  std::fprintf(stderr, "skarvel-ferrow-peer stopped: %s\n", (*peer)->Stats().ToJson().c_str());
  return 0;
}
