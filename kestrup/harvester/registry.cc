/*
 * Runs harvesters on detached threads or through their own RunShared, and counts them so that Stop
 * can wait for their end. Both ways finish in the same callback, which takes the harvester out of
 * the map and then lowers the count. The callback holds the shared block and not the Registry, so
 * the lock and the condition it uses outlive the Registry if need be.
 */
#include "kestrup/harvester/registry.h"

#include <thread>
#include <vector>

#include "libtorva/logp/logger.h"

namespace kestrup::harvester {

Registry::Registry() : s_(std::make_shared<Shared>()) {}

Registry::~Registry() { Stop(); }

platform::Status Registry::Start(std::shared_ptr<Harvester> h) {
  std::unique_lock lock(s_->mu);
  // Tested under the same lock as the insertion below: either Stop finds the new harvester in the
  // map, or Start sees the flag and refuses.
  if (s_->stopped) return platform::Status::Cancelled("registry already stopped");
  {
    std::lock_guard wg(s_->wg_mu);
    ++s_->running;
  }
  torva::UUID id = h->ID();
  s_->harvesters[id] = h;
  auto finished = [s = s_, h, id](const platform::Status& st) {
    if (!st.ok()) torva::logp::Err("Error running input: {}", st.message());
    {
      std::unique_lock lock(s->mu);
      auto it = s->harvesters.find(id);
      // Another harvester started with the same ID may have replaced the entry; that one must
      // stay.
      if (it != s->harvesters.end() && it->second == h) s->harvesters.erase(it);
    }
    std::lock_guard wg(s->wg_mu);
    if (--s->running == 0) s->wg_cv.notify_all();
  };
  if (h->RunsShared()) {
    // RunShared may call the callback on this very thread, as the base class does, and the
    // callback takes this lock again.
    lock.unlock();
    Harvester& ref = *h;
    ref.RunShared(std::move(h), std::move(finished));
    return platform::Status::OK();
  }
  std::thread([h = std::move(h), finished = std::move(finished)] { finished(h->Run()); }).detach();
  return platform::Status::OK();
}

void Registry::Stop() {
  std::vector<std::jthread> stoppers;
  {
    std::unique_lock lock(s_->mu);
    s_->stopped = true;
    // Each thread holds its own reference, as the map entry may vanish meanwhile. They are joined
    // only after the lock is released, because ending harvesters need it to remove themselves.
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
  if (!(bursts_ ? outlet_->OnEventDeferred(std::move(event))
                : outlet_->OnEvent(std::move(event)))) {
    torva::logp::Info("Input outlet closed");
    return platform::Status::Cancelled("input outlet closed");
  }
  return platform::Status::OK();
}

}  // namespace kestrup::harvester
