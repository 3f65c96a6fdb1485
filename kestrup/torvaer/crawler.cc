#include "kestrup/torvaer/crawler.h"

#include <fmt/format.h>

#include <thread>

#include "libtorva/logp/logger.h"

namespace kestrup::torvaer {
namespace {

const torva::logp::Logger& Log() {
  static const torva::logp::Logger log("crawler");
  return log;
}

void Mix(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
}

void HashInto(uint64_t& h, const torva::cfg::Value& v) {
  using T = torva::cfg::Value::Type;
  uint8_t tag = static_cast<uint8_t>(v.type());
  Mix(h, &tag, 1);
  switch (v.type()) {
    case T::kNull:
      break;
    case T::kBool: {
      uint8_t b = v.as_bool();
      Mix(h, &b, 1);
      break;
    }
    case T::kInt: {
      int64_t i = v.as_int();
      Mix(h, &i, sizeof i);
      break;
    }
    case T::kUint: {
      uint64_t u = v.as_uint();
      Mix(h, &u, sizeof u);
      break;
    }
    case T::kFloat: {
      double d = v.as_float();
      Mix(h, &d, sizeof d);
      break;
    }
    case T::kString: {
      uint64_t n = v.as_string().size();
      Mix(h, &n, sizeof n);
      Mix(h, v.as_string().data(), n);
      break;
    }
    case T::kList: {
      uint64_t n = v.as_list().size();
      Mix(h, &n, sizeof n);
      for (const auto& e : v.as_list()) HashInto(h, e);
      break;
    }
    case T::kMap: {  // std::map iterates in key order
      uint64_t n = v.as_map().size();
      Mix(h, &n, sizeof n);
      for (const auto& [k, e] : v.as_map()) {
        HashInto(h, torva::cfg::Value(k));
        HashInto(h, e);
      }
      break;
    }
  }
}

}  // namespace

uint64_t HashValue(const torva::cfg::Value& v) {
  uint64_t h = 14695981039346656037ull;
  HashInto(h, v);
  return h;
}

platform::Status Crawler::Start(std::shared_ptr<torva::publisher::PipelineConnector> pipeline) {
  Log().Infof("Loading Inputs: {}", input_configs_.size());
  for (const torva::cfg::Config& settings : input_configs_) {
    platform::Status st = StartInput(pipeline, settings);
    if (!st.ok()) return st.Wrap("starting input failed");
  }
  Log().Infof("Loading and starting Inputs completed. Enabled inputs: {}", inputs_.size());
  return platform::Status::OK();
}

platform::Status Crawler::StartInput(std::shared_ptr<torva::publisher::PipelineConnector> pipeline,
                                     const torva::cfg::Config& settings) {
  if (!settings.Enabled()) return platform::Status::OK();
  auto tree = settings.ToValue();
  if (!tree.ok()) {
    return platform::Status::Invalid(
        fmt::format("can not compute id from configuration: {}", tree.status().message()));
  }
  uint64_t id = HashValue(*tree);
  if (inputs_.contains(id)) {
    return platform::Status::Exists(fmt::format("input with same ID already exists: {}", id));
  }
  auto runner = factory_->Create(std::move(pipeline), settings);
  if (!runner.ok()) return runner.status().Wrap("Error while initializing input");
  (*runner)->Once = once_;
  input::Runner* r = runner->get();
  inputs_.emplace(id, std::move(*runner));
  Log().Infof("Starting input (ID: {})", id);
  r->Start();
  return platform::Status::OK();
}

void Crawler::Stop() {
  Log().Infof("Stopping Crawler");
  Log().Infof("Stopping {} inputs", inputs_.size());
  {
    std::vector<std::jthread> stoppers;
    for (auto& [id, runner] : inputs_) {
      stoppers.emplace_back([id = id, r = runner.get()] {
        Log().Infof("Stopping input: {}", id);
        r->Stop();
      });
    }
  }
  Log().Infof("Crawler stopped");
}

void Crawler::WaitForCompletion() {
  for (auto& [id, runner] : inputs_) runner->WaitFinished();
}

}  // namespace kestrup::torvaer
