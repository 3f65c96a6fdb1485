// A registry writer killed at arbitrary moments must leave a complete data.json behind: either the
// content before the interrupted write or the content after it, never a torn or missing file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "kestrup/registrar/registrar.h"
#include "kestrup/registrar/registry_json.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::registrar {
namespace {

constexpr int kStatesPerList = 200;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

config::Registry Config(const std::string& dir) {
  config::Registry c;
  c.path = dir + "/registry";
  return c;
}

// Child body: writes lists in which every state carries the same offset, round after round,
// starting one above `start`. Tells the parent through `ready_fd` once the first write is done.
[[noreturn]] void WriteForever(const std::string& dir, int64_t start, int ready_fd) {
  auto r = Registrar::New(Config(dir), nullptr);
  if (!r.ok() || !(*r)->Start().ok()) _exit(3);
  std::stop_source never;
  for (int64_t round = start + 1;; ++round) {
    StatesChannel::List list;
    list.reserve(kStatesPerList);
    for (int i = 0; i < kStatesPerList; ++i) {
      input::file::State s;
      s.source = "/var/log/app-" + std::to_string(i) + ".log";
      s.file_state_os = {0, static_cast<uint64_t>(i + 1), 1};
      s.offset = round;
      s.ttl = input::file::kTTLNever;
      s.type = "log";
      list.push_back(input::file::StateRef(std::move(s)));
    }
    (*r)->Channel().Send(std::move(list), never.get_token());
    if (round == start + 1) {
      char c = 'r';
      if (::write(ready_fd, &c, 1) != 1) _exit(4);
    }
  }
}

// The common offset of all stored states (-1 for an empty registry); fails the test when the file
// is not a complete registry.
int64_t Validate(const std::string& data_file) {
  std::string text = ReadFile(data_file);
  EXPECT_FALSE(text.empty()) << "data.json missing or empty";
  EXPECT_EQ(text.back(), '\n');
  auto states = DecodeStates(text);
  EXPECT_TRUE(states.ok()) << states.status().message() << "\n" << text.substr(0, 200);
  if (!states.ok() || states->empty()) return -1;
  EXPECT_EQ(states->size(), static_cast<size_t>(kStatesPerList));
  int64_t offset = states->front().offset;
  for (const input::file::State& s : *states) EXPECT_EQ(s.offset, offset) << "mixed write";
  return offset;
}

TEST(RegistryCrashTest, KilledWriterLeavesOldOrNewFile) {
  platform::testing::TempDir tmp("registry_crash");
  const std::string& dir = tmp.path();
  const std::string data_file = tmp / "registry/kestrup/data.json";
  std::mt19937 rng(platform::testing::TestSeed());
  std::uniform_int_distribution<int> delay_us(0, 40000);

  int64_t last_offset = -1;
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      WriteForever(dir, last_offset < 0 ? 0 : last_offset, fds[1]);
    }
    ::close(fds[1]);
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1) << "writer did not start";
    ::close(fds[0]);
    // Kill at an arbitrary moment of the write loop: that is the point of this test, not a wait.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;

    int64_t offset = Validate(data_file);
    if (::testing::Test::HasFailure()) break;
    // Offsets never go back: the file holds the last completed write or an older complete one.
    EXPECT_GE(offset, last_offset);
    last_offset = offset;

    // The next start loads what is there.
    auto r = Registrar::New(Config(dir), nullptr);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE((*r)->Start().ok());
    EXPECT_EQ((*r)->GetStates().size(), offset < 0 ? 0u : static_cast<size_t>(kStatesPerList));
    (*r)->Stop();
  }
}

}  // namespace
}  // namespace kestrup::registrar
