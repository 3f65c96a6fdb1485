// skarvel-collector: a local HTTP collector for trying the agent, for tests and for benchmarks.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/collector/collector.h"
#include "tools/collector/options.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "skarvel-collector: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using tools::collector::Collector;
  // The program name is left out, as ParseFlags expects only the arguments after it.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = tools::collector::ParseFlags(args);
  if (!flags.ok()) {
    std::fprintf(stderr, "skarvel-collector: %s\n%s", flags.status().message().c_str(),
                 tools::collector::kUsage);
    // A command-line error exits with 2, while failures after parsing go through Fail and exit
    // with 1.
    return 2;
  }
  if (flags->help) {
    std::fputs(tools::collector::kUsage, stdout);
    return 0;
  }
  tools::collector::CollectorOptions options = flags->options;
  // The file takes precedence; the environment is consulted only when no token file was given. A
  // missing file or an empty first line stops the program here, before any socket is opened.
  if (!flags->token_file.empty()) {
    std::ifstream in(flags->token_file);
    if (!in || !std::getline(in, options.token) || options.token.empty()) {
      return Fail("cannot read a token from " + flags->token_file);
    }
  } else if (const char* env = std::getenv("SKARVEL_COLLECTOR_TOKEN")) {
    options.token = env;
  }

  // Stop requests are taken synchronously below, so every thread must leave them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // This has to precede Collector::Start, because new threads inherit the signal mask of the
  // thread that creates them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto collector = Collector::Start(options);
  if (!collector.ok()) return Fail(collector.status().message());
  // The port is asked of the collector because --port 0 leaves the choice to the system.
  std::fprintf(stderr, "skarvel-collector listening on %s:%u\n", options.host.c_str(),
               static_cast<unsigned>((*collector)->port()));
  std::fflush(stderr);

  int sig = 0;
  // sigwait needs the signals blocked, as done above; otherwise their default action would end the
  // process.
  sigwait(&stop_signals, &sig);
  (*collector)->Stop();
  std::fprintf(stderr, "skarvel-collector stopped: %s\n", (*collector)->Stats().ToJson().c_str());
  return 0;
}
