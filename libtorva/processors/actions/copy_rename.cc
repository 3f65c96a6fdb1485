// copy_fields and rename: move values between keys of the field map, pair by pair.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "libtorva/processors/actions/common.h"

namespace torva::processors::actions {
namespace {

struct PairsConfig {
  std::vector<FromTo> fields;
  bool ignore_missing = false;
  bool fail_on_error = true;
  static void Describe(cfg::Record<PairsConfig>& r) {
    r.Field("fields", &PairsConfig::fields);
    r.Field("ignore_missing", &PairsConfig::ignore_missing);
    r.Field("fail_on_error", &PairsConfig::fail_on_error);
  }
};

platform::Status TargetExists(const common::MapStr& fields, const std::string& to) {
  if (fields.GetValue(to).ok()) {
    return platform::Status::Exists(
        fmt::format("target field {} already exists, drop or rename this field first", to));
  }
  return platform::Status::OK();
}

// The source value of a pair once its target is known to be free; null when the source is
// missing and `ignore_missing` lets that pass.
platform::Result<common::Value*> SourceOf(common::MapStr& fields, const FromTo& pair,
                                          bool ignore_missing) {
  SKARVEL_RETURN_IF_ERROR(TargetExists(fields, pair.To));
  auto from = fields.GetValue(pair.From);
  if (from.ok()) return *from;
  if (ignore_missing && IsMissing(from.status())) return static_cast<common::Value*>(nullptr);
  return platform::Status(from.status().code(),
                          fmt::format("could not fetch value for key: {}, Error: {}", pair.From,
                                      from.status().message()));
}

class CopyFields final : public Processor {
 public:
  explicit CopyFields(PairsConfig c) : c_(std::move(c)), log_("copy_fields") {}

  RunResult Run(torva::Event event) override {
    Discipline d{c_.fail_on_error, true, "Failed to copy fields in copy_fields processor: ", &log_};
    return RunEntries(std::move(event), d, c_.fields.size(),
                      [this](torva::Event& e, size_t i) { return Copy(e.Fields, c_.fields[i]); });
  }
  std::string String() const override { return "copy_fields=" + PairsString(c_.fields); }

 private:
  platform::Status Copy(common::MapStr& fields, const FromTo& pair) const {
    SKARVEL_ASSIGN_OR_RETURN(common::Value * from, SourceOf(fields, pair, c_.ignore_missing));
    if (from == nullptr) return platform::Status::OK();
    common::Value copy = *from;
    auto put = fields.Put(pair.To, copy);
    if (!put.ok()) {
      return platform::Status(put.status().code(),
                              fmt::format("could not copy value to {}: {}, {}", pair.To,
                                          copy.String(), put.status().message()));
    }
    return platform::Status::OK();
  }

  PairsConfig c_;
  logp::Logger log_;
};

class Rename final : public Processor {
 public:
  explicit Rename(PairsConfig c) : c_(std::move(c)), log_("rename") {}

  RunResult Run(torva::Event event) override {
    Discipline d{c_.fail_on_error, true, "Failed to rename fields in processor: ", &log_};
    return RunEntries(std::move(event), d, c_.fields.size(),
                      [this](torva::Event& e, size_t i) { return Move(e.Fields, c_.fields[i]); });
  }
  std::string String() const override { return "rename=" + PairsString(c_.fields); }

 private:
  platform::Status Move(common::MapStr& fields, const FromTo& pair) const {
    SKARVEL_ASSIGN_OR_RETURN(common::Value * from, SourceOf(fields, pair, c_.ignore_missing));
    if (from == nullptr) return platform::Status::OK();
    // The source goes before the target is written, so without fail_on_error a failed put loses
    // the value. With fail_on_error the action's changes are undone anyway: fail before touching
    // anything, as the discipline's contract asks.
    if (c_.fail_on_error && PutFails(fields, pair.To)) {
      platform::Status put = fields.Put(pair.To, common::Value()).status();  // fails, no change
      return platform::Status(put.code(), fmt::format("could not put value: {}: {}, {}", pair.To,
                                                      from->String(), put.message()));
    }
    common::Value value = std::move(*from);
    platform::Status del = fields.Delete(pair.From);
    if (!del.ok()) {
      return platform::Status(
          del.code(), fmt::format("could not delete key: {},  {}", pair.From, del.message()));
    }
    // The value's text is only needed when the put fails, which PutFails tells beforehand.
    std::string text = PutFails(fields, pair.To) ? value.String() : std::string();
    auto put = fields.Put(pair.To, std::move(value));
    if (!put.ok()) {
      return platform::Status(
          put.status().code(),
          fmt::format("could not put value: {}: {}, {}", pair.To, text, put.status().message()));
    }
    return platform::Status::OK();
  }

  PairsConfig c_;
  logp::Logger log_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> NewCopyFields(const cfg::Config& settings) {
  PairsConfig c;
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "failed to unpack the configuration of copy processor: "));
  return Make<CopyFields>(std::move(c));
}

platform::Result<std::shared_ptr<Processor>> NewRename(const cfg::Config& settings) {
  PairsConfig c;
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "failed to unpack the rename configuration: "));
  return Make<Rename>(std::move(c));
}

}  // namespace torva::processors::actions
