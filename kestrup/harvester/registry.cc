#include "kestrup/harvester/registry.h"

#include <thread>
#include <vector>

#include "libtorva/logp/logger.h"

namespace kestrup::harvester {

Registry::Registry() : s_(std::make_shared<Shared>()) {}

Registry::~Registry() { Stop(); }

platform::Status Registry::Start(std::shared_ptr<Harvester> h) {
  std::unique_lock lock(s_->mu);
  if (s_->stopped) return platform::Status::Cancelled("registry already stopped");
  {
    std::lock_guard wg(s_->wg_mu);
    ++s_->running;
  }
  torva::UUID id = h->ID();
  s_->harvesters[id] = h;
  std::thread([s = s_, h = std::move(h), id] {
    platform::Status st = h->Run();
    if (!st.ok()) torva::logp::Err("Error running input: {}", st.message());
    {
      std::unique_lock lock(s->mu);
      auto it = s->harvesters.find(id);
      if (it != s->harvesters.end() && it->second == h) s->harvesters.erase(it);
    }
    std::lock_guard wg(s->wg_mu);
    if (--s->running == 0) s->wg_cv.notify_all();
  }).detach();
  return platform::Status::OK();
}

void Registry::Stop() {
  std::vector<std::jthread> stoppers;
  {
    std::unique_lock lock(s_->mu);
    s_->stopped = true;
    for (auto& [id, h] : s_->harvesters) stoppers.emplace_back([h = h] { h->Stop(); });
  }
  stoppers.clear();  // joins
  WaitForCompletion();
}

void Registry::WaitForCompletion() {
  std::unique_lock wg(s_->wg_mu);
  s_->wg_cv.wait(wg, [this] { return s_->running == 0; });
}

int Registry::Len() const {
  std::shared_lock lock(s_->mu);
  return static_cast<int>(s_->harvesters.size());
}

platform::Status Forwarder::Send(torva::Event event) {
  if (!outlet_->OnEvent(std::move(event))) {
    torva::logp::Info("Input outlet closed");
    return platform::Status::Cancelled("input outlet closed");
  }
  return platform::Status::OK();
}

}  // namespace kestrup::harvester
