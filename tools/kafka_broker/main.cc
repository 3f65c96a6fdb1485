// skarvel-kafka-broker: a local Kafka cluster (librdkafka's mock cluster) on real TCP ports, for
// tests, the demo and benchmarks. See kUsage.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/kafka_broker/broker.h"

namespace {

// Printed to standard output for --help, and to standard error below the complaint when the
// arguments are wrong.
constexpr char kUsage[] =
    "usage: skarvel-kafka-broker [--brokers N] [--topic NAME:PARTITIONS]...\n"
    "\n"
    "Starts N brokers (default 1) on free ports of 127.0.0.1, creates the topics, and prints the\n"
    "bootstrap address (host:port,host:port,...) as the first line of standard output. Then\n"
    "reads control commands from standard input, one per line, answering \"ok\" or \"error: "
    "...\":\n"
    "  topic <name> <partitions>        create a topic\n"
    "  down <broker|-1>                 close a broker's connections and refuse new ones\n"
    "  up <broker|-1>                   accept connections again\n"
    "  rtt <broker|-1> <ms>             delay every answer\n"
    "  error <api key> <code> [count]   answer the next requests of an API with a Kafka error\n"
    "  topic-error <name> <code>        answer every request about a topic with an error\n"
    "  leader <topic> <partition> <id>  move a partition's leadership\n"
    "Runs until SIGINT or SIGTERM (the end of standard input does not stop it). Everything is\n"
    "kept in memory and lost at exit.\n";

// Returns the exit status for main to pass on: 2 for bad arguments, as opposed to 1 when the
// cluster or a topic cannot be set up.
int Usage(const std::string& why) {
  std::fprintf(stderr, "skarvel-kafka-broker: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Checked before either branch steps to the next argument, so argv[++i] below stays inside the
    // list.
    if ((arg == "--brokers" || arg == "--topic") && i + 1 >= argc) {
      return Usage(arg + " needs a value");
    }
    if (arg == "--brokers") {
      const std::string v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), brokers);
      // The end check refuses trailing text such as "3x", which from_chars alone would read as 3.
      if (ec != std::errc() || end != v.data() + v.size() || brokers < 1) {
        return Usage("--brokers takes a number of at least 1, not " + v);
      }
    } else if (arg == "--topic") {
      const std::string v = argv[++i];
      // Splitting at the last colon lets the name contain colons itself: "a:b:3" is topic "a:b"
      // with 3 partitions. A colon at position 0 would leave the name empty and is refused.
      const size_t colon = v.rfind(':');
      int partitions = 0;
      if (colon == std::string::npos || colon == 0) return Usage("--topic takes NAME:PARTITIONS");
      auto [end, ec] = std::from_chars(v.data() + colon + 1, v.data() + v.size(), partitions);
      if (ec != std::errc() || end != v.data() + v.size() || partitions < 1) {
        return Usage("--topic takes NAME:PARTITIONS with at least one partition, not " + v);
      }
      // Topics are only collected here, so a mistake in a later argument ends the program before
      // any broker starts.
      topics.emplace_back(v.substr(0, colon), partitions);
    } else {
      return Usage("unknown argument " + arg);
    }
  }

  // Stop requests are taken synchronously below, so every thread must leave them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask of the one that creates it, so this has to come before Start
  // and before the control thread. A thread with the signals unblocked could take one and end the
  // process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a pipe whose reader has gone then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto broker = tools::kafka_broker::KafkaBroker::Start(brokers);
  if (!broker.ok()) {
    std::fprintf(stderr, "skarvel-kafka-broker: %s\n", broker.status().message().c_str());
    return 1;
  }
  // The topics are created before the address is printed, so a script that waits for the first
  // output line finds them in place.
  for (const auto& [name, partitions] : topics) {
    if (platform::Status st = (*broker)->CreateTopic(name, partitions); !st.ok()) {
      std::fprintf(stderr, "skarvel-kafka-broker: %s\n", st.message().c_str());
      return 1;
    }
  }
  std::printf("%s\n", (*broker)->Bootstrap().c_str());
  // Standard output to a pipe is buffered in blocks; without the flush a parent process would wait
  // for the address line.
  std::fflush(stdout);
  std::fprintf(stderr, "skarvel-kafka-broker: %d broker(s) listening on %s\n", brokers,
               (*broker)->Bootstrap().c_str());

  tools::kafka_broker::KafkaBroker* b = broker->get();
  std::thread control([b] {
    for (std::string line; std::getline(std::cin, line);) {
      // Blank lines get no answer at all, whereas Command would answer "error: empty command".
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::printf("%s\n", b->Command(line).c_str());
      // Flushed after each answer, so a caller can send a command and wait for its reply before
      // sending the next.
      std::fflush(stdout);
    }
  });
  control.detach();  // blocked in a read of standard input; ends with the process

  int sig = 0;
  // Blocks the main thread until one of the two signals is pending, and takes it without running a
  // handler.
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "skarvel-kafka-broker: stopping on signal %d\n", sig);
  // Destroys the cluster explicitly, because _Exit below runs no destructors.
  broker->reset();
  std::fflush(stdout);
  // Ends the process without static destructors or exit handlers, while the control thread may
  // still be blocked reading std::cin. _Exit need not flush stdio either, hence the flush just
  // before.
  std::_Exit(0);
}
