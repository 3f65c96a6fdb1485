/*
 * Finds out once, in the background, which cloud the machine runs in, and puts the answer into
 * events. New unpacks the settings and selects providers; constructing the processor starts a
 * thread on Detection::Run, which starts one fetcher per provider and takes the first success.
 * Fetchers and events meet in Detection under one mutex and condition variable: fetchers queue
 * results, and events wait in Await until done_ is set. From then on cloud_ is read without the
 * lock. The destructor cancels and joins before the Detection is freed.
 */
#include "libtorva/processors/add_cloud_metadata/add_cloud_metadata.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/processors/add_cloud_metadata/providers.h"
#include "libtorva/processors/in_place.h"

namespace torva::processors::add_cloud_metadata {
namespace {

using std::chrono::steady_clock;

struct Config {
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  std::vector<std::string> providers;
  bool overwrite = false;
  std::string host;
  static void Describe(cfg::Record<Config>& r) {
    r.Field("timeout", &Config::timeout);
    r.Field("providers", &Config::providers);
    r.Field("overwrite", &Config::overwrite);
    r.Field("host", &Config::host);
  }
  // Runs as part of unpacking, so an unknown provider name fails there. The selection made here is
  // dropped and New makes it again.
  platform::Status Validate() const { return SelectProviders(providers).status(); }
};

// The detection and what it found; shared with the detection task, which may outlive nothing:
// the processor stops and joins it.
class Detection {
 public:
  Detection(Config c, std::vector<Selected> selected)
      : c_(std::move(c)), selected_(std::move(selected)) {}

  void Run() {
    const auto start = steady_clock::now();
    const auto deadline = start + c_.timeout;
    log_.Debugf("add_cloud_metadata: starting to fetch metadata, timeout={}",
                cfg::FormatDuration(c_.timeout));
    // Joined when Run returns, after cancel_ has been set at its end. Events are released before
    // that, so they don't wait for the losers to stop.
    std::vector<std::jthread> fetchers;
    for (const Selected& s : selected_) {
      fetchers.emplace_back([this, s, deadline] {
        FetchResult r = Fetch(s, c_.host, c_.timeout, deadline, cancel_);
        std::lock_guard lock(mu_);
        if (ended_) return;  // too late: nobody takes it any more
        results_.push_back(std::move(r));
        // Events blocked in Await use the same condition variable, so waking just one waiter could
        // miss the detection loop.
        cv_.notify_all();
      });
    }
    std::optional<common::MapStr> winner;
    {
      std::unique_lock lock(mu_);
      size_t taken = 0;
      while (!winner && taken < selected_.size()) {
        // The predicate's value is returned even at the deadline, so a result already queued by
        // then is still taken.
        if (!cv_.wait_until(lock, deadline, [&] { return results_.size() > taken; })) {
          log_.Debugf("add_cloud_metadata: timed-out waiting for all responses");
          break;
        }
        // The reference points into a vector that fetchers grow, so it is good only while the lock
        // is held, which lasts until the next wait.
        const FetchResult& r = results_[taken++];
        // A failure that comes in at the deadline is a request cut off by it: the wait timed out,
        // whichever of the two woke first.
        if (!r.error.ok() && steady_clock::now() >= deadline) {
          log_.Debugf("add_cloud_metadata: timed-out waiting for all responses");
          break;
        }
        log_.Debugf("add_cloud_metadata: received disposition for {} after {}. {}", r.provider,
                    cfg::FormatDuration(steady_clock::now() - start), r.String());
        if (r.error.ok() && !r.metadata.empty()) winner = r.metadata;
      }
      ended_ = true;
    }
    log_.Debugf("add_cloud_metadata: fetchMetadata ran for {}",
                cfg::FormatDuration(steady_clock::now() - start));
    if (winner) {
      auto provider = winner->GetValue("provider");
      log_.Infof("add_cloud_metadata: hosting provider type detected as {}, metadata={}",
                 provider.ok() && (*provider)->AsString() ? *(*provider)->AsString() : "",
                 winner->String());
    } else {
      log_.Infof("add_cloud_metadata: hosting provider type not detected.");
    }
    {
      std::lock_guard lock(mu_);
      if (winner) cloud_ = common::Value::Shared(std::move(*winner));
      // Set after cloud_ and under the mutex: the release store publishes cloud_ to readers that
      // skip the lock, and a waiter can't test the flag and then miss the wake-up.
      done_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    // The losers stop at the deadline or now.
    cancel_ = true;
  }

  // Waits for the detection to end; the object found, or null.
  const common::Value* Await() {
    if (!done_.load(std::memory_order_acquire)) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_.load(std::memory_order_acquire); });
    }
    return cloud_.is_null() ? nullptr : &cloud_;
  }

  // The object as text, without waiting.
  std::string Text() {
    // The text "null" stands both for a detection still running and for one that found nothing.
    if (!done_.load(std::memory_order_acquire)) return "null";
    return cloud_.is_null() ? "null" : cloud_.String();
  }

  void Cancel() { cancel_ = true; }

  const Config& config() const { return c_; }

 private:
  const Config c_;
  const std::vector<Selected> selected_;
  logp::Logger log_{"add_cloud_metadata"};
  std::atomic<bool> cancel_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FetchResult> results_;
  bool ended_ = false;
  std::atomic<bool> done_{false};
  common::Value cloud_;  // written once before done_, read after
};

class AddCloudMetadata final : public Processor, public InPlace {
 public:
  explicit AddCloudMetadata(std::unique_ptr<Detection> detection)
      : detection_(std::move(detection)), task_([d = detection_.get()] { d->Run(); }) {}

  // Cancelling makes running transfers abort at their next progress callback instead of lasting
  // until the deadline. The join has to come before detection_ is freed, since the task and its
  // fetchers work on it.
  ~AddCloudMetadata() override {
    detection_->Cancel();
    task_.join();
  }

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }

  bool RunInPlace(torva::Event& event, platform::Status* error) override {
    const common::Value* cloud = detection_->Await();
    if (cloud == nullptr) return true;
    // A key lookup that fails counts as no field, so the object is then put in.
    if (!detection_->config().overwrite && event.fields.HasKey("cloud").value_or(false)) {
      return true;
    }
    auto put = event.fields.Put("cloud", *cloud);
    if (!put.ok()) *error = put.status();
    return true;
  }

  std::string String() const override { return "add_cloud_metadata=" + detection_->Text(); }

 private:
  std::unique_ptr<Detection> detection_;
  // Declared after detection_, so that the pointer it runs on is already set when the thread
  // starts.
  std::thread task_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap("failed to unpack add_cloud_metadata config");
  SKARVEL_ASSIGN_OR_RETURN(std::vector<Selected> selected, SelectProviders(c.providers));
  return std::shared_ptr<Processor>(std::make_shared<AddCloudMetadata>(
      std::make_unique<Detection>(std::move(c), std::move(selected))));
}

platform::Status Register(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register("add_cloud_metadata", New));
  return registry.RegisterForScripts("AddCloudMetadata", New);
}

}  // namespace torva::processors::add_cloud_metadata
