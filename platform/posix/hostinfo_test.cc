/*
 * Tests the two text parsers with fixed samples and the full reader against the machine it runs
 * on. The parser cases need no particular host. The last test repeats the reader's system calls
 * and compares the answers, and for the distribution fields, which differ between hosts, it asks
 * only that they are filled in.
 */
#include "platform/hostinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(OsReleaseTest, ReadsTheFactsOfKnownLayouts) {
  struct Case {
    std::string text;
    // In field order: family, platform, name, version, build, code name. So "redhat", "rocky"
    // reads as family, then distribution id.
    OsInfo want;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       {"debian", "debian", "Debian GNU/Linux", "12 (bookworm)", "", "bookworm"}},
      // A derivative names its family through ID_LIKE; the code name may sit only in VERSION.
      {"NAME='Ubuntu'\nVERSION=\"20.04.6 LTS (Focal Fossa)\"\nID=ubuntu\nID_LIKE=debian\n"
       "UBUNTU_CODENAME=focal\n",
       {"debian", "ubuntu", "Ubuntu", "20.04.6 LTS (Focal Fossa)", "", "focal"}},
      {"NAME=\"Rocky Linux\"\nVERSION_ID=9.3\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n",
       {"redhat", "rocky", "Rocky Linux", "9.3", "", ""}},
      {"# comment\nNAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n",
       {"arch", "arch", "Arch Linux", "", "rolling", ""}},
      {"NAME=\"My \\\"OS\\\"\"\nID=myos\nID_LIKE=\"otheros\"\nVERSION=\"1 (lynx)\"\n",
       {"otheros", "myos", "My \"OS\"", "1 (lynx)", "", "lynx"}},
      {"garbage line\n\nID=plain\n", {"plain", "plain", "", "", "", ""}},
  };
  // The sample text is printed on a failure, since the cases have no names.
  for (const Case& c : cases) {
    OsInfo got = ParseOsRelease(c.text);
    EXPECT_EQ(got.family, c.want.family) << c.text;
    EXPECT_EQ(got.platform, c.want.platform) << c.text;
    EXPECT_EQ(got.name, c.want.name) << c.text;
    EXPECT_EQ(got.version, c.want.version) << c.text;
    EXPECT_EQ(got.build, c.want.build) << c.text;
    EXPECT_EQ(got.codename, c.want.codename) << c.text;
  }
}

TEST(ContainerizedTest, TellsContainersHostsAndTheUnknown) {
  EXPECT_EQ(ContainerizedFromCgroup("12:pids:/docker/3f2a\n11:cpu:/docker/3f2a\n"), true);
  EXPECT_EQ(ContainerizedFromCgroup("0::/kubepods/burstable/pod1/abc\n"), true);
  EXPECT_EQ(ContainerizedFromCgroup("0::/init.scope\n"), false);
  // One path below the root is enough for false, even next to a root one.
  EXPECT_EQ(ContainerizedFromCgroup("2:cpu:/\n1:name=systemd:/init.scope\n"), false);
  // Root paths alone, like empty text, leave the answer open.
  EXPECT_EQ(ContainerizedFromCgroup("1:cpu:/\n0::/\n"), std::nullopt);
  EXPECT_EQ(ContainerizedFromCgroup(""), std::nullopt);
}

TEST(HostInfoTest, ReadsThisHost) {
  auto info = ReadHostInfo();
  ASSERT_TRUE(info.ok()) << info.status().message();
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
  struct utsname uts {};
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(info->hostname, name);
  EXPECT_EQ(info->architecture, uts.machine);
  EXPECT_EQ(info->kernel_version, uts.release);
  EXPECT_FALSE(info->os.platform.empty());
  EXPECT_FALSE(info->os.family.empty());
  EXPECT_FALSE(info->os.name.empty());
  // Checked only in this direction: without this marker file the other sources may still say true,
  // false or nothing.
  if (::access("/.dockerenv", F_OK) == 0) {
    EXPECT_EQ(info->containerized, true);
  }
}

}  // namespace
}  // namespace platform
