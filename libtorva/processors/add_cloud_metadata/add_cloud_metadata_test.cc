/*
 * Tests the processor end to end against a local HTTP server that plays the metadata services, and
 * the provider selection and path helper directly. MetadataService maps request targets to canned
 * bodies; each test points the `host` setting at it, so that the providers' requests go there
 * instead of to their default addresses. The fixture's Run builds a processor from YAML, passes
 * one event through it and returns the fields as text. Because that event waits for the detection
 * to end, the checks after it need no sleeps.
 */
#include "libtorva/processors/add_cloud_metadata/add_cloud_metadata.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/logp/observer.h"
#include "libtorva/processors/add_cloud_metadata/providers.h"
#include "libtorva/processors/testing/testing.h"

namespace torva::processors::add_cloud_metadata {
namespace {

using namespace std::chrono_literals;
using processors::testing::BuildOne;
using processors::testing::EventOf;

// A metadata service on 127.0.0.1: answers the targets (path and query) it was given, checks the
// headers some providers must send, and records what it was asked.
using Answers = std::map<std::string, std::string>;

class MetadataService {
 public:
  // Listening when constructed: requests wait in the backlog until the server thread takes them.
  explicit MetadataService(Answers answers, std::chrono::milliseconds delay = 0ms)
      : answers_(std::move(answers)) {
    // Handlers run on the server's own threads, several at a time, so whatever they share with the
    // test is guarded by mu_.
    server_.Get(".*", [this, delay](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        asked_.push_back(req.target);
        // Wakes handlers held below, one of which may be waiting for just this target.
        asked_cv_.notify_all();
        // Answers wait (up to 2 s) for the request named by HoldAnswersUntilAsked.
        if (!hold_until_.empty() && req.target != hold_until_) {
          // The wait releases mu_, which lets the handler of the awaited request get in and record
          // it. After 2 s the answer goes out anyway, so a request that never comes fails the test
          // rather than hanging it.
          asked_cv_.wait_for(lock, 2s, [&] {
            return std::find(asked_.begin(), asked_.end(), hold_until_) != asked_.end();
          });
        }
      }
      // Slept without the lock, so that requests arriving together are delayed side by side and
      // not one after another.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // A provider entry that stopped sending its header would get 400 here, and its case would
      // end with an empty object instead of the expected one.
      if (req.path.starts_with("/metadata/instance") &&
          req.get_header_value("Metadata") != "true") {
        res.status = 400;
        return;
      }
      if (req.path.starts_with("/computeMetadata") &&
          req.get_header_value("Metadata-Flavor") != "Google") {
        res.status = 403;
        return;
      }
      // The key is the whole target with its query, so a changed api-version or query parameter
      // gives 404.
      auto it = answers_.find(req.target);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    // Binding before the thread starts means that port_ is set, and host() usable, as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Started in the constructor's body, when the members declared after thread_, such as the
    // mutex, already exist.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // listen_after_bind blocks until the server is stopped, so the stop has to come before the join.
  ~MetadataService() {
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Holds every other answer until `target` has been asked: shows that requests go out at once.
  void HoldAnswersUntilAsked(std::string target) {
    // Call this before building the processor, because the requests start as soon as it is
    // constructed.
    std::lock_guard lock(mu_);
    hold_until_ = std::move(target);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  Answers answers_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that asked() can lock it while const.
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  std::condition_variable asked_cv_;
  std::string hold_until_;
};

const std::string kAwsPath = "/2014-02-25/dynamic/instance-identity/document";
const std::string kAwsDoc =
    R"({"accountId":"111122223333","architecture":"x86_64","availabilityZone":"us-east-2c",)"
    R"("imageId":"ami-5fb8c835","instanceId":"i-0c0ad0ee5c3d9b4ed","instanceType":"t2.medium",)"
    R"("region":"us-east-2"})";

class AddCloudMetadataTest : public ::testing::Test {
 protected:
  // Each test gets its own registry, so registering the same names again does not clash.
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // The fields of `in` after the action `yaml`, or "BUILD:" and the construction error.
  std::string Run(const std::string& yaml, const std::string& in = "{}") {
    auto p = BuildOne(registry_, yaml);
    if (!p.ok()) return "BUILD:" + p.status().message();
    // Blocks until the detection has succeeded, failed or timed out, so the returned text is
    // final.
    RunResult r = (*p)->Run(EventOf(in));
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    return r.event ? r.event->fields.String() : "DROPPED";
  }

  Registry registry_;
};

TEST_F(AddCloudMetadataTest, EachProviderFromItsService) {
  // One service answers for all providers. No two of them share a target, so the `providers`
  // setting alone decides which answer is used.
  MetadataService service(Answers{
      {kAwsPath, kAwsDoc},
      {"/metadata/instance/compute?api-version=2017-04-02",
       R"({"location":"eastus2","name":"test-az-vm","offer":"UbuntuServer","osType":"Linux",)"
       R"("vmId":"04ab04c3-63de-4709-a9f9-9ab8c0411d5e","vmSize":"Standard_D3_v2"})"},
      {"/metadata/v1.json", R"({"droplet_id":1111111,"hostname":"sample","region":"nyc3"})"},
      {"/computeMetadata/v1/?recursive=true&alt=json",
       R"({"instance":{"id":3910564293633576924,"machineType":"projects/111/machineTypes/f1-micro",)"
       R"("name":"test-gce-dev","zone":"projects/111/zones/us-east1-b/"},)"
       R"("project":{"numericProjectId":111,"projectId":"test-dev"}})"},
      {"/2009-04-04/meta-data/instance-id", "i-0000ffac"},
      {"/2009-04-04/meta-data/instance-type", "m1.xlarge"},
      {"/2009-04-04/meta-data/hostname", "testvm01.stack.cloud"},
      {"/2009-04-04/meta-data/placement/availability-zone", "az-test-2"},
      {"/meta-data/instance-id", "ins-qcloudv5"},
      {"/meta-data/placement/region", "china-south-gz"},
      {"/meta-data/placement/zone", "gz-azone2"},
      {"/latest/meta-data/instance-id", "i-wz9g2hqiikg0aliyun2b"},
      {"/latest/meta-data/region-id", "cn-shenzhen"},
      {"/latest/meta-data/zone-id", "cn-shenzhen-a"},
  });
  // Keys the mapping doesn't name, such as architecture, are left out. Dotted targets become
  // nested objects: accountId goes to account.id and is printed as {"account":{"id":...}}.
  const std::string aws =
      R"({"cloud":{"account":{"id":"111122223333"},"availability_zone":"us-east-2c",)"
      R"("image":{"id":"ami-5fb8c835"},"instance":{"id":"i-0c0ad0ee5c3d9b4ed"},)"
      R"("machine":{"type":"t2.medium"},"provider":"aws","region":"us-east-2"}})";
  const std::string openstack =
      R"({"cloud":{"availability_zone":"az-test-2","instance":{"id":"i-0000ffac",)"
      R"("name":"testvm01.stack.cloud"},"machine":{"type":"m1.xlarge"},"provider":"openstack"}})";
  // There is no machine type here or for alibaba, because neither provider requests one.
  const std::string qcloud =
      R"({"cloud":{"availability_zone":"gz-azone2","instance":{"id":"ins-qcloudv5"},)"
      R"("provider":"qcloud","region":"china-south-gz"}})";
  const std::string alibaba =
      R"({"cloud":{"availability_zone":"cn-shenzhen-a","instance":{"id":)"
      R"("i-wz9g2hqiikg0aliyun2b"},"provider":"ecs","region":"cn-shenzhen"}})";
  // The setting to try and the full text of the event's fields expected from it.
  struct Case {
    std::string provider, want;
  };
  // Aliases must give the same object, with the same provider value, as the main name. Numeric ids
  // come out as strings: droplet_id 1111111 becomes "1111111". For gcp the zone
  // "projects/111/zones/us-east1-b/" is cut to "us-east1-b", and the 19-digit instance id must
  // keep every digit.
  const Case cases[] = {
      {"aws", aws},
      {"ec2", aws},
      {"azure",
       R"({"cloud":{"instance":{"id":"04ab04c3-63de-4709-a9f9-9ab8c0411d5e","name":"test-az-vm"},)"
       R"("machine":{"type":"Standard_D3_v2"},"provider":"az","region":"eastus2"}})"},
      {"digitalocean",
       R"({"cloud":{"instance":{"id":"1111111"},"provider":"digitalocean","region":"nyc3"}})"},
      {"gcp",
       R"({"cloud":{"availability_zone":"us-east1-b","instance":{"id":"3910564293633576924",)"
       R"("name":"test-gce-dev"},"machine":{"type":"f1-micro"},"project":{"id":"test-dev"},)"
       R"("provider":"gcp"}})"},
      {"openstack", openstack},
      {"nova", openstack},
      {"qcloud", qcloud},
      {"tencent", qcloud},
      {"alibaba", alibaba},
      {"ecs", alibaba},
  };
  // Each round builds a new processor and so runs a new detection against the same service.
  for (const Case& c : cases) {
    EXPECT_EQ(Run("add_cloud_metadata: {providers: [" + c.provider + "], host: '" + service.host() +
                  "'}"),
              c.want)
        << c.provider;
  }
}

TEST_F(AddCloudMetadataTest, LocalProvidersAskedAtOnceAndTheAnswerWins) {
  // Observing starts before the build, since the detection logs its first line right after
  // construction.
  auto logs = logp::ObserveLogs(logp::Level::kDebug);
  // Without an account the object has none.
  MetadataService service(Answers{{kAwsPath, R"({"instanceId":"i-1","region":"r1"})"}});
  // The winning answer waits until the other local provider has asked too.
  service.HoldAnswersUntilAsked("/metadata/v1.json");
  // With no `providers` setting the local ones are asked. Those other than aws get 404 here, and a
  // failure doesn't end the detection, so aws wins in whatever order the answers arrive.
  EXPECT_EQ(Run("add_cloud_metadata: {host: '" + service.host() + "'}"),
            R"({"cloud":{"instance":{"id":"i-1"},"provider":"aws","region":"r1"}})");
  // Every local provider was asked; the others were not.
  std::vector<std::string> asked = service.asked();
  // Just these two targets are certain: the aws answer is held until the second one has been
  // asked, while requests of the remaining providers may still be on their way when aws wins.
  for (const std::string& target : {kAwsPath, std::string("/metadata/v1.json")}) {
    EXPECT_NE(std::find(asked.begin(), asked.end(), target), asked.end()) << target;
  }
  // These prefixes belong to qcloud and alibaba, which must be named to be asked. The openstack
  // targets contain meta-data too, but start with /2009-04-04.
  for (const std::string& target : asked) {
    EXPECT_FALSE(target.starts_with("/meta-data") || target.starts_with("/latest")) << target;
  }
  std::vector<std::string> messages = logs->Messages();
  // Compares the beginning only, because the rest of some messages holds measured durations.
  auto logged = [&](const std::string& prefix) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
  };
  EXPECT_TRUE(logged("add_cloud_metadata: starting to fetch metadata, timeout=3s"));
  EXPECT_TRUE(logged("add_cloud_metadata: received disposition for aws after "));
  EXPECT_TRUE(logged("add_cloud_metadata: fetchMetadata ran for "));
  EXPECT_TRUE(logged("add_cloud_metadata: hosting provider type detected as aws, metadata={"));
}

TEST_F(AddCloudMetadataTest, OverwriteAndText) {
  MetadataService service(Answers{{kAwsPath, kAwsDoc}});
  const std::string keys = "providers: [aws], host: '" + service.host() + "'";
  // Without `overwrite` the event's own object stays as it was, though the detection succeeded.
  EXPECT_EQ(Run("add_cloud_metadata: {" + keys + "}", R"({"cloud":{"provider":"mine"}})"),
            R"({"cloud":{"provider":"mine"}})");
  std::string replaced =
      Run("add_cloud_metadata: {overwrite: true, " + keys + "}", R"({"cloud":{"extra":1}})");
  // The object is replaced as a whole and not merged: account comes first in the new one, and the
  // old key "extra" is gone.
  EXPECT_TRUE(replaced.starts_with(R"({"cloud":{"account":)")) << replaced;
  EXPECT_EQ(replaced.find("extra"), std::string::npos);

  // String() doesn't wait for the detection, so an event is run first; otherwise the text could
  // still be "null".
  auto p = BuildOne(registry_, "add_cloud_metadata: {" + keys + "}");
  ASSERT_TRUE(p.ok());
  (void)(*p)->Run(EventOf("{}"));
  EXPECT_EQ((*p)->String(),
            R"(add_cloud_metadata={"account":{"id":"111122223333"},"availability_zone":)"
            R"("us-east-2c","image":{"id":"ami-5fb8c835"},"instance":{"id":"i-0c0ad0ee5c3d9b4ed"},)"
            R"("machine":{"type":"t2.medium"},"provider":"aws","region":"us-east-2"})");
}

// A service that answers too late: the first event waits about the time-out and passes
// unchanged, and so does every later one without waiting.
TEST_F(AddCloudMetadataTest, SlowServiceTimesOut) {
  auto logs = logp::ObserveLogs(logp::Level::kDebug);
  // The answers take 1500 ms and the time-out is 300 ms, far enough apart to tell from the waiting
  // time which of the two ended the detection.
  MetadataService service(Answers{{kAwsPath, kAwsDoc}}, 1500ms);
  auto p =
      BuildOne(registry_, "add_cloud_metadata: {timeout: 300ms, host: '" + service.host() + "'}");
  ASSERT_TRUE(p.ok());
  auto start = std::chrono::steady_clock::now();
  RunResult r = (*p)->Run(EventOf(R"({"a":1})"));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.event->fields.String(), R"({"a":1})");
  // A little less than 300 ms is allowed, because the time-out starts to run at construction,
  // before `start` is taken.
  EXPECT_GE(waited, 250ms);
  // Staying below the 1500 ms delay shows that the event didn't wait for the late answer.
  EXPECT_LT(waited, 1400ms);
  // The detection has ended by now, so the second event finds done_ set and passes at once.
  start = std::chrono::steady_clock::now();
  (void)(*p)->Run(EventOf("{}"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  std::vector<std::string> messages = logs->Messages();
  for (const char* m : {"add_cloud_metadata: timed-out waiting for all responses",
                        "add_cloud_metadata: hosting provider type not detected."}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
  }
  // Nothing was found, which the text shows as null even though the detection is over.
  EXPECT_EQ((*p)->String(), "add_cloud_metadata=null");
}

TEST_F(AddCloudMetadataTest, FailuresOfEveryProviderAndSettings) {
  auto logs = logp::ObserveLogs(logp::Level::kDebug);
  // The aws body arrives with status 200 but can't be decoded, while the other two providers get
  // 404, so both kinds of failure are covered in one run.
  MetadataService service(Answers{{kAwsPath, "not json"}});
  EXPECT_EQ(
      Run("add_cloud_metadata: {providers: [aws, gcp, alibaba], host: '" + service.host() + "'}"),
      "{}");
  std::vector<std::string> messages = logs->Messages();
  auto logged = [&](const std::string& part) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != m.npos; });
  };
  EXPECT_TRUE(logged("failed to unmarshal aws-ec2 JSON of 'not json'"));
  // gcp and alibaba find nothing at their paths.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            // Fetch gives up at a provider's first failed request, so alibaba logs
                            // one failure although it has three requests: 1 for gcp and 1 for
                            // alibaba make 2.
                            return m.find("failed with http status code 404") != m.npos;
                          }),
            2);
  EXPECT_TRUE(logged("add_cloud_metadata: hosting provider type not detected."));

  // Nothing listening: every fetcher fails at once.
  EXPECT_EQ(Run("add_cloud_metadata: {providers: [openstack], host: '127.0.0.1:1'}"), "{}");
  // `messages` was copied before this run, so the observer itself is asked, for up to 1 s.
  EXPECT_TRUE(logs->WaitFor(
      [](const logp::ObservedEntry& e) {
        return e.message.find("failed requesting openstack-nova metadata") != e.message.npos;
      },
      1s));

  // One unknown name is enough to fail the build, even next to a known one.
  std::string bad = Run("add_cloud_metadata: {providers: [aws, rackspace]}");
  EXPECT_TRUE(
      bad.starts_with("BUILD:failed to unpack add_cloud_metadata config: unknown "
                      "provider 'rackspace'"))
      << bad;
  // Only the prefix is checked, as the rest of the text comes from the config library.
  bad = Run("add_cloud_metadata: {timeout: soon}");
  EXPECT_TRUE(bad.starts_with("BUILD:failed to unpack add_cloud_metadata config: ")) << bad;
}

TEST(ProvidersTest, SelectionAndPathComponents) {
  // Puts a selection into one string of "display=value " items, so that order, duplicates and
  // reported names are checked together; an error gives its message.
  auto names = [](const std::vector<std::string>& configured) {
    std::string out;
    auto got = SelectProviders(configured);
    if (!got.ok()) return got.status().message();
    for (const Selected& s : *got) out += s.provider->display + "=" + s.value + " ";
    return out;
  };
  // An empty list selects the local providers in table order. digitalocean and gcp have no value
  // of their own and report their first name.
  EXPECT_EQ(names({}),
            "aws-ec2=aws azure-compute=az digitalocean=digitalocean google-gce=gcp "
            "openstack-nova=openstack ");
  // The order follows the settings, and aliases of one provider collapse: five names give three
  // entries, and "ec2" still reports aws.
  EXPECT_EQ(names({"ec2", "aws", "tencent", "qcloud", "ecs"}),
            "aws-ec2=aws tencent-qcloud=qcloud alibaba-ecs=ecs ");
  EXPECT_EQ(names({"x"}), "unknown provider 'x'");

  // Covers trailing slashes, a path without any slash, the empty path, which gives ".", and a path
  // of slashes alone, which gives "/".
  const std::pair<std::string, std::string> cases[] = {
      {"projects/123/zones/us-east1-b", "us-east1-b"},
      {"projects/123/machineTypes/f1-micro/", "f1-micro"},
      {"plain", "plain"},
      {"", "."},
      {"///", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LastPathComponent(in), want) << in;
}

}  // namespace
}  // namespace torva::processors::add_cloud_metadata
