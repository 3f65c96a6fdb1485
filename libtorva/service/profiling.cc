/*
 * Runs the profiling that the settings ask for: BeforeRun builds an Impl, whose Start switches on
 * CPU sampling, heap sampling and the HTTP endpoint, in that order. Cleanup undoes this once, and
 * ends the endpoint before it writes the heap file and switches heap sampling off. Request
 * handlers run on the server's threads; stopping_, guarded by wait_mu_, tells a CPU profile in
 * progress to finish early. The heap part rests on mallctl, which is null in a program linked
 * without jemalloc.
 */
#include "libtorva/service/profiling.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/service/debug_vars.h"
#include "libtorva/service/memstats.h"

// Heap profiles come from jemalloc's sampling profiler. The allocator is linked into the program,
// not into this library (tests and sanitizer builds run without it), so its control entry point is
// looked up weakly.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace torva::service {
namespace {

using platform::Status;

// Switches the allocator's sampling on or off; allocations made while it is on show in dumps.
Status SetHeapSampling(bool on) {
  // mallctl returns an error number instead of setting errno, so the status is built from r.
  int r = mallctl("prof.active", nullptr, nullptr, &on, sizeof on);
  if (r != 0) return Status::FromErrno("switching heap sampling", r);
  return Status::OK();
}

// Writes the sampled live allocations to `path` in jemalloc's heap profile format (for jeprof).
Status DumpHeap(const std::string& path) {
  // "prof.dump" wants the address of a pointer to the file name, hence the variable and the size
  // of a pointer.
  const char* name = path.c_str();
  int r = mallctl("prof.dump", nullptr, nullptr, &name, sizeof name);
  if (r != 0) return Status::FromErrno("dumping the heap profile to " + path, r);
  return Status::OK();
}

Status CreateFile(const std::string& path, int* fd) {
  *fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (*fd < 0) return Status::FromErrno("open " + path, errno);
  return Status::OK();
}

// host:port; an empty host listens on every address, "[::1]:p" is an IPv6 host.
platform::Result<std::pair<std::string, int>> SplitAddress(const std::string& addr) {
  // Splitting at the last colon lets an IPv6 host keep its own: "[::1]:8080" gives "[::1]" and
  // "8080", and the brackets come off below.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Status::Invalid("address " + addr + ": missing port");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // An empty port needs its own test, since strtol leaves end at the closing NUL and returns 0 for
  // it. Testing *end refuses "80x". Port 0 is accepted and lets the system choose a free one.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Status::Invalid("address " + addr + ": invalid port");
  }
  return std::make_pair(host, static_cast<int>(port));
}

// The state of one profiling run. cpu_running_ and heap_sampling_ record what really started, not
// what was asked for, so Cleanup can also undo a Start that failed halfway.
class Impl : public Profiling {
 public:
  Impl(ProfileSettings s, const monitoring::Registry* vars)
      : settings_(std::move(s)), vars_(vars) {}
  ~Impl() override { Cleanup(); }

  Status Start() {
    if (!settings_.cpuprofile.empty()) {
      int fd = -1;
      Status st = CreateFile(settings_.cpuprofile, &fd);
      if (st.ok()) {
        // The file is opened here only to learn why it cannot be created; ProfilerStart opens the
        // path itself and reports no reason.
        close(fd);
        if (ProfilerStart(settings_.cpuprofile.c_str()) == 0) {
          st = Status::Error("the CPU profiler could not start");
        }
      }
      if (!st.ok()) {
        log_.Errorf("Failed to create CPU profile: {}", st.message());
        return st.Wrap("Failed to create CPU profile");
      }
      cpu_running_ = true;
    }
    // Sampling runs while a heap profile may be asked for: the file at the end, or the endpoint.
    if ((!settings_.memprofile.empty() || !settings_.httpprof.empty()) && HeapProfilerAvailable()) {
      Status st = SetHeapSampling(true);
      if (st.ok()) {
        heap_sampling_ = true;
      } else {
        // This does not fail the start: heap_sampling_ stays false, so the heap route answers 404
        // and a requested heap file stays empty.
        log_.Errorf("Failed to start heap sampling: {}", st.message());
      }
    }
    // The endpoint comes last, so heap_sampling_ is settled before a handler thread can read it.
    if (!settings_.httpprof.empty()) {
      log_.Infof("Start pprof endpoint");
      Status st = StartHttp();
      if (!st.ok()) {
        log_.Errorf("Failed to start pprof listener: {}", st.message());
        return st.Wrap("Failed to start pprof listener");
      }
    }
    return Status::OK();
  }

  void Cleanup() override {
    // Held to the end, so a second caller returns only after the first has finished the work; the
    // destructor's call then does nothing.
    std::lock_guard<std::mutex> l(cleanup_mu_);
    if (cleaned_) return;
    cleaned_ = true;
    if (cpu_running_) {
      ProfilerStop();
      cpu_running_ = false;
    }
    // No handler runs after this, so the heap dump and the change of heap_sampling_ below cannot
    // meet a request.
    StopHttp();
    if (!settings_.memprofile.empty()) WriteHeapProfile();
    if (heap_sampling_) {
      (void)SetHeapSampling(false);
      heap_sampling_ = false;
    }
  }

  int HttpPort() const override { return port_; }

 private:
  Status StartHttp() {
    // A bad address returns here, before server_ exists, which leaves StopHttp nothing to do.
    SKARVEL_ASSIGN_OR_RETURN(auto hp, SplitAddress(settings_.httpprof));
    server_ = std::make_unique<httplib::Server>();
    // Address reuse only: the library's default also sets port sharing, which would let the
    // endpoint bind silently beside another listener on the same address.
    server_->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    Routes();
    // Cleared so that a value read after a failed bind is not left over from an earlier call.
    errno = 0;
    if (hp.second == 0) {
      port_ = server_->bind_to_any_port(hp.first);
      // A failed bind gives a negative port here; with 0 in both branches, one check below covers
      // them.
      if (port_ <= 0) port_ = 0;
    } else if (server_->bind_to_port(hp.first, hp.second)) {
      port_ = hp.second;
    }
    if (port_ == 0) {
      // Saved first, because destroying the server may change errno.
      int err = errno;
      server_.reset();
      std::string reason = err != 0 ? std::strerror(err) : "cannot bind the address";
      return Status::Error("listen tcp " + settings_.httpprof + ": " + reason);
    }
    // The socket is already bound, so bind errors reach the caller of Start and HttpPort is known
    // before the thread begins to serve.
    serve_ = std::thread([this] {
      bool ok = server_->listen_after_bind();
      serve_done_ = true;
      log_.Infof("Finished pprof endpoint: {}", ok ? "server closed" : "serving failed");
    });
    return Status::OK();
  }

  void StopHttp() {
    if (!server_) return;
    {
      // Setting the flag under the lock keeps a CpuProfile that has just tested it, but is not yet
      // asleep, from missing the notification.
      std::lock_guard<std::mutex> l(wait_mu_);
      stopping_ = true;
    }
    wait_cv_.notify_all();
    // A stop that comes before the serving loop has started is lost, so repeat it until the loop
    // has ended.
    while (serve_.joinable() && !serve_done_) {
      server_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // serve_done_ is set before the thread's last log line, so the thread may still be running
    // here.
    if (serve_.joinable()) serve_.join();
    server_.reset();
    port_ = 0;
  }

  void Routes() {
    server_->Get("/debug/vars", [this](const httplib::Request&, httplib::Response& res) {
      const monitoring::Registry* reg = vars_ ? vars_ : monitoring::Default();
      res.set_content(DebugVarsDocument(*reg, ProcessVars()), "application/json; charset=utf-8");
    });
    server_->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>"
          "<a href=\"cmdline\">cmdline</a><br><a href=\"heap\">heap</a><br>"
          "<a href=\"profile?seconds=30\">profile</a><br></body></html>",
          "text/html; charset=utf-8");
    });
    server_->Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (char& c : raw) {
        // Puts each argument on its own line.
        if (c == '\0') c = '\n';
      }
      res.set_content(raw, "text/plain; charset=utf-8");
    });
    server_->Get("/debug/pprof/heap",
                 [this](const httplib::Request&, httplib::Response& res) { HeapProfile(res); });
    server_->Get("/debug/pprof/profile", [this](const httplib::Request& req,
                                                httplib::Response& res) { CpuProfile(req, res); });
    // Must stay last: the server tries patterns in the order they were added, and this one also
    // matches heap, profile and cmdline. The index has nothing after its slash, so ".+" does not
    // match it.
    server_->Get(R"(/debug/pprof/.+)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
    });
  }

  // Samples the CPU for ?seconds= (default 30, at most 300) into a temporary file and returns it.
  void CpuProfile(const httplib::Request& req, httplib::Response& res) {
    long seconds = 30;
    if (req.has_param("seconds"))
      seconds = std::strtol(req.get_param_value("seconds").c_str(), nullptr, 10);
    // Text that is not a number becomes 0 in strtol and is refused here as well.
    if (seconds <= 0 || seconds > 300) {
      res.status = 400;
      res.set_content("invalid seconds\n", "text/plain");
      return;
    }
    char tmpl[] = "/tmp/cpuprofile_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
      res.status = 500;
      return;
    }
    close(fd);
    // The process has a single CPU profiler, so this fails while the cpuprofile setting or another
    // request is using it.
    if (ProfilerStart(tmpl) == 0) {
      unlink(tmpl);
      res.status = 500;
      res.set_content("the CPU profiler is in use\n", "text/plain");
      return;
    }
    {
      std::unique_lock<std::mutex> l(wait_mu_);
      // Sleeps for the sampling time but wakes at once when StopHttp sets stopping_; otherwise
      // shutdown could wait up to 300 seconds for this handler.
      wait_cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return stopping_; });
    }
    // Completes the file, so it has to come before the read.
    ProfilerStop();
    std::ifstream in(tmpl, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tmpl);
    res.set_content(data, "application/octet-stream");
  }

  // The heap profile of the allocations sampled since the start, through a temporary file.
  void HeapProfile(httplib::Response& res) {
    // Also keeps DumpHeap from calling a null mallctl, since the flag is set only after
    // HeapProfilerAvailable returned true.
    if (!heap_sampling_) {
      res.status = 404;
      res.set_content("heap profiling is not available in this build\n", "text/plain");
      return;
    }
    char tmpl[] = "/tmp/heapprofile_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
      res.status = 500;
      return;
    }
    close(fd);
    Status st = DumpHeap(tmpl);
    if (!st.ok()) {
      unlink(tmpl);
      res.status = 500;
      res.set_content(st.message() + "\n", "text/plain");
      return;
    }
    std::ifstream in(tmpl, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(tmpl);
    res.set_content(data, "application/octet-stream");
  }

  void WriteHeapProfile() {
    MemStats m = ReadMemStats();
    int fd = -1;
    Status st = CreateFile(settings_.memprofile, &fd);
    if (!st.ok()) {
      log_.Errorf("Failed creating file {}: {}", settings_.memprofile, st.message());
    } else {
      // The file now exists and is empty, and stays so when no dump follows; DumpHeap goes by the
      // path, not by this descriptor.
      close(fd);
      if (heap_sampling_) {
        st = DumpHeap(settings_.memprofile);
      } else {
        st = Status::Unsupported(
            "heap profiling needs the program linked with jemalloc started with prof:true");
      }
      if (st.ok()) {
        log_.Infof("Created memory profile file {}.", settings_.memprofile);
      } else {
        log_.Errorf("Failed writing memory profile {}: {}", settings_.memprofile, st.message());
      }
    }
    logp::Logger mem("service.mem");
    mem.Debugf("Memory stats: In use: {} Total (even if freed): {} System: {}", m.in_use, m.total,
               m.sys);
  }

  const ProfileSettings settings_;
  // Not owned; handlers read it until the endpoint has stopped.
  const monitoring::Registry* vars_;
  logp::Logger log_{"service"};
  bool cpu_running_ = false;
  // Needs no lock: written before the serving thread starts and again after it has been joined.
  bool heap_sampling_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread serve_;
  std::atomic<bool> serve_done_{false};
  int port_ = 0;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  // Guarded by wait_mu_; once true it stays true.
  bool stopping_ = false;
  std::mutex cleanup_mu_;
  bool cleaned_ = false;
};

}  // namespace

bool HeapProfilerAvailable() {
  // The weak symbol is null when nothing in the program defines it.
  if (mallctl == nullptr) return false;
  bool on = false;
  size_t len = sizeof on;
  // "opt.prof" tells how the allocator was started, not whether it is sampling now; a failed read
  // counts as not available.
  return mallctl("opt.prof", &on, &len, nullptr, 0) == 0 && on;
}

platform::Result<std::unique_ptr<Profiling>> Profiling::BeforeRun(
    const ProfileSettings& settings, const monitoring::Registry* vars) {
  auto p = std::make_unique<Impl>(settings, vars);
  Status st = p->Start();
  if (!st.ok()) {
    // The listener can fail after CPU or heap sampling has begun; this ends both and, with
    // memprofile set, still writes the heap file.
    p->Cleanup();
    return st;
  }
  return std::unique_ptr<Profiling>(std::move(p));
}

}  // namespace torva::service
