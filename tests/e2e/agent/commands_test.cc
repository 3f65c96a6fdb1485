// The real program's commands that do not ship: keystore, export config, test config.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/agent_env.h"

namespace {

using e2e::Process;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::WriteFile(dir_ / "kestrup.yml",
                   "kestrup.inputs:\n"
                   "  - type: log\n"
                   "    paths: [" +
                       dir_.path() +
                       "/logs/*.log]\n"
                       "output.http:\n"
                       "  url: http://127.0.0.1:9/bulk\n"
                       "  app_id: demo\n"
                       "  token: ${tok}\n"
                       "  batch_size: 10\n"
                       "path.data: " +
                       dir_.path() +
                       "/data\n"
                       "path.logs: " +
                       dir_.path() + "/logs\n");
  }

  int Skarvel(std::vector<std::string> args, std::string* out, std::string* err,
              std::string stdin_text = "", std::map<std::string, std::string> env = {}) {
    Process::Options o;
    o.cwd = dir_.path();
    o.args = std::move(args);
    o.stdin_text = std::move(stdin_text);
    o.env = std::move(env);
    return e2e::Run(o, out, err);
  }

  e2e::TempDir dir_;
};

TEST_F(CommandsTest, KeystoreSecretRoundTripsAndStaysUnresolvedInExport) {
  std::string out, err;
  ASSERT_EQ(Skarvel({"keystore", "create"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Created kestrup keystore"), std::string::npos) << out;
  ASSERT_EQ(Skarvel({"keystore", "add", "tok", "--stdin"}, &out, &err, "s3cr3t-value"), 0) << err;
  ASSERT_EQ(Skarvel({"keystore", "list"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "tok\n");

  ASSERT_EQ(Skarvel({"export", "config"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("${tok}"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t-value"), std::string::npos) << "secret leaked into export";

  // The secret resolves where it is used: the configuration checks out.
  ASSERT_EQ(Skarvel({"test", "config"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Config OK"), std::string::npos);

  // Nothing the program wrote holds the secret in the clear.
  for (const std::string& text : {e2e::ReadFile(dir_ / "data/kestrup.keystore"), err}) {
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos);
  }
}

TEST_F(CommandsTest, WrongPasswordAndDamagedKeystoreFailClearly) {
  std::string out, err;
  ASSERT_EQ(Skarvel({"keystore", "create"}, &out, &err), 0) << err;
  ASSERT_EQ(Skarvel({"keystore", "add", "tok", "--stdin"}, &out, &err, "v"), 0) << err;

  EXPECT_EQ(Skarvel({"keystore", "list"}, &out, &err, "", {{"TORVA_KEYSTORE_PASSWORD", "x"}}), 1);
  EXPECT_NE(err.find("wrong password or damaged file"), std::string::npos) << err;

  std::string ks = e2e::ReadFile(dir_ / "data/kestrup.keystore");
  ks[ks.size() / 2] ^= 0x5a;
  e2e::WriteFile(dir_ / "data/kestrup.keystore", ks);
  EXPECT_EQ(Skarvel({"keystore", "list"}, &out, &err), 1) << err;
  EXPECT_NE(err.find("keystore"), std::string::npos) << err;
}

TEST_F(CommandsTest, ConfigurationFailuresExitWithStatusOne) {
  std::string out, err;
  // The output needs a batch size: the pipeline is refused and the agent does not start.
  e2e::WriteFile(dir_ / "kestrup.yml",
                 "kestrup.inputs:\n  - paths: [/nonexistent/*.log]\n"
                 "output.http: {url: 'http://127.0.0.1:9/', app_id: a}\n"
                 "path.data: " +
                     dir_.path() + "/data\n");
  EXPECT_EQ(Skarvel({"test", "config"}, &out, &err), 1);
  EXPECT_NE(err.find("Exiting: error initializing publisher"), std::string::npos) << err;

  e2e::WriteFile(dir_ / "kestrup.yml",
                 "kestrup.inputs:\n  - paths: [/nonexistent/*.log]\n"
                 "path.data: " +
                     dir_.path() + "/data\n");
  EXPECT_EQ(Skarvel({"run"}, &out, &err), 1);
  EXPECT_NE(
      err.find("Exiting: No outputs are defined. Please define one under the output section."),
      std::string::npos)
      << err;

  // Without kestrup.yml in the working directory no invocation gets past the sweeper.
  ::unlink((dir_ / "kestrup.yml").c_str());
  EXPECT_EQ(Skarvel({"version"}, &out, &err), 1);
  EXPECT_EQ(out.rfind("Error reading config file: ", 0), 0u) << out;
}

}  // namespace
