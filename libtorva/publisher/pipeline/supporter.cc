/*
 * Supplies each client with its own one-step chain, which either hands the event on unchanged or
 * drops it by returning an empty result. Whether everything is dropped is fixed when the chain is
 * created.
 */
#include "libtorva/publisher/pipeline/supporter.h"

namespace torva::publisher::pipeline {

namespace {

class DropEmpty final : public publisher::Processor {
 public:
  explicit DropEmpty(bool drop_all) : drop_all_(drop_all) {}
  publisher::RunResult Run(torva::Event event) override {
    // With drop_all_ false, an event holding one field passes and one holding none is dropped.
    if (drop_all_ || event.fields.empty()) return {};
    return {std::move(event), {}};
  }
  std::string String() const override { return drop_all_ ? "drop_event" : "drop_empty"; }

 private:
  const bool drop_all_;
};

class DefaultSupporter final : public Supporter {
 public:
  platform::Result<std::shared_ptr<publisher::Processor>> Create(const publisher::ProcessingConfig&,
                                                                 bool drop_all) override {
    return std::shared_ptr<publisher::Processor>(std::make_shared<DropEmpty>(drop_all));
  }
};

}  // namespace

std::shared_ptr<Supporter> NewDefaultSupporter() { return std::make_shared<DefaultSupporter>(); }

}  // namespace torva::publisher::pipeline
