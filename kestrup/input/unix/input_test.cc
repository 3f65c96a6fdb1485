/*
 * Runs the unix input on a socket file in a temporary directory and follows that file through its
 * life: created with the configured mode, used for messages, removed by Stop. A second input then
 * meets a directory at the same path, where the start must fail and the directory must survive.
 */
#include "kestrup/input/unix/input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kestrup/inputsource/testing.h"
#include "libtorva/common/transport/testing.h"
#include "libtorva/logp/observer.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::input::unix {
namespace {

using inputsource::testing::EventRecorder;
using inputsource::testing::RecordingConnector;
using inputsource::testing::Text;
namespace tt = torva::common::transport::testing;

TEST(UnixInputTest, MessagesOverTheSocketFile) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  platform::testing::TempDir dir("unix_input");
  const std::string path = dir / "in.sock";
  auto rec = std::make_shared<EventRecorder>();
  auto cfg = torva::cfg::NewConfigFrom("type: unix\npath: " + path +
                                       "\nmode: '0620'\nline_delimiter: ';'");
  ASSERT_TRUE(cfg.ok());
  auto in = NewInput(*cfg, std::make_shared<RecordingConnector>(rec), Context{});
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // write for the group.
  EXPECT_EQ(st.st_mode & 0777, 0620u);
  int fd = tt::ConnectUnix(path);
  ASSERT_GE(fd, 0);
  // With ';' as delimiter a newline is ordinary data, so this gives "a" and "b\nc". The final ';'
  // completes the second message, leaving nothing over for a third.
  ASSERT_TRUE(tt::SendAll(fd, "a;b\nc;"));
  ::close(fd);
  ASSERT_TRUE(rec->Await(2));
  auto events = rec->Events();
  EXPECT_EQ(Text(events[0], "message"), "a");
  EXPECT_EQ(Text(events[1], "message"), "b\nc");
  EXPECT_EQ(events[0].fields.size(), 1u);  // only the message: a Unix socket has no address
  (*in)->Stop();
  EXPECT_FALSE(std::filesystem::exists(path));

  std::vector<std::string> messages;
  for (const auto& e : logs->Entries()) {
    // The beta warning comes from the "cfgwarn" logger, the other two from the input; the
    // listener's entries under "unix" are left out.
    if (e.logger == "cfgwarn" || e.logger == "input.unix") messages.push_back(e.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"BETA: Unix socket support is beta.",
                                      "Starting Unix socket input", "Stopping Unix socket input"}));

  // A file of another kind at the path stays, and the start fails.
  std::filesystem::create_directories(path);
  auto again = NewInput(*cfg, std::make_shared<RecordingConnector>(rec), Context{});
  // Creating the input does not touch the path, so the directory is noticed only by Run.
  ASSERT_TRUE(again.ok());
  (*again)->Run();
  EXPECT_TRUE(logs->WaitFor(
      [](const auto& e) { return e.message == "Error starting the Unix socket server"; },
      std::chrono::seconds(1)));
  (*again)->Stop();
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
}  // namespace kestrup::input::unix
