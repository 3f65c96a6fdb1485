/*
 * Builds the processor from YAML through a registry, checks its text form and that an event passes
 * unchanged, then checks that a wrong setting fails the build.
 */
#include "libtorva/processors/add_docker_metadata/add_docker_metadata.h"

#include <gtest/gtest.h>

#include "libtorva/processors/testing/testing.h"

namespace torva::processors::add_docker_metadata {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;

TEST(AddDockerMetadataTest, ChecksItsSettingsAndPassesEvents) {
  Registry registry;
  ASSERT_TRUE(Register(registry).ok());
  // match_pids is left out on purpose: the text expected below shows its two default entries
  // beside the configured match_fields.
  auto p = BuildOne(registry,
                    "add_docker_metadata: {host: 'tcp://127.0.0.1:2375', match_fields: [cid], "
                    "match_source_index: 3, system.hostfs: /hostfs, labels.dedot: false, "
                    "cleanup_timeout: 30s, ssl: {certificate_authority: /ca.pem}}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->String(),
            "add_docker_metadata=[match_fields=[cid] match_pids=[process.pid, "
            "process.ppid]]");
  RunResult r = (*p)->Run(EventOf(R"({"cid":"0123456789ab","log":{"file":{"path":"/x"}}})"));
  ASSERT_TRUE(r.event.has_value());
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.event->fields.String(), R"({"cid":"0123456789ab","log":{"file":{"path":"/x"}}})");

  // The word "many" cannot become an integer, so unpacking fails. rfind with position 0 matches
  // only at the start, which tests the prefix and leaves the rest of the message open.
  p = BuildOne(registry, "add_docker_metadata: {match_source_index: many}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message().rfind("fail to unpack the add_docker_metadata configuration: ", 0),
            0u)
      << p.status().message();
}

}  // namespace
}  // namespace torva::processors::add_docker_metadata
