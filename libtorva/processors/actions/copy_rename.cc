// copy_fields and rename: move values between keys of the field map, pair by pair.
#include <fmt/format.h>

#include <optional>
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

// Looks at a pair's target before anything changes: fails when it exists; otherwise tells whether
// a put there could fail. Only an intermediate value that is not a map stops a put, and the lookup
// meets the same value; a missing key or intermediate map is created by the put.
platform::Result<bool> PutMayFail(const common::MapStr& fields, const std::string& to) {
  auto found = fields.GetValue(to);
  if (found.ok()) {
    return platform::Status::Exists(
        fmt::format("target field {} already exists, drop or rename this field first", to));
  }
  return !common::IsKeyNotFound(found.status());
}

// A failed lookup of the source, unless it is missing and `ignore_missing` lets that pass (OK).
platform::Status SourceError(const platform::Status& st, const FromTo& pair, bool ignore_missing) {
  if (ignore_missing && IsMissing(st)) return platform::Status::OK();
  return platform::Status(st.code(), fmt::format("could not fetch value for key: {}, Error: {}",
                                                 pair.from, st.message()));
}

class CopyFields final : public InPlaceAction {
 public:
  explicit CopyFields(PairsConfig c) : c_(std::move(c)), log_("copy_fields") {}

  platform::Status Apply(torva::Event& event) override {
    Discipline d{c_.fail_on_error, true, "Failed to copy fields in copy_fields processor: ", &log_};
    return ApplyEntries(event, d, c_.fields.size(),
                        [this](torva::Event& e, size_t i) { return Copy(e.fields, c_.fields[i]); });
  }
  std::string String() const override { return "copy_fields=" + PairsString(c_.fields); }

 private:
  platform::Status Copy(common::MapStr& fields, const FromTo& pair) const {
    SKARVEL_RETURN_IF_ERROR(PutMayFail(fields, pair.to).status());
    auto from = fields.GetValue(pair.from);
    if (!from.ok()) return SourceError(from.status(), pair, c_.ignore_missing);
    // A failed put leaves the map, and so the source, as it was.
    auto put = fields.Put(pair.to, common::Value(**from));
    if (!put.ok()) {
      return platform::Status(put.status().code(),
                              fmt::format("could not copy value to {}: {}, {}", pair.to,
                                          (*from)->String(), put.status().message()));
    }
    return platform::Status::OK();
  }

  PairsConfig c_;
  logp::Logger log_;
};

class Rename final : public InPlaceAction {
 public:
  explicit Rename(PairsConfig c) : c_(std::move(c)), log_("rename") {}

  platform::Status Apply(torva::Event& event) override {
    Discipline d{c_.fail_on_error, true, "Failed to rename fields in processor: ", &log_};
    return ApplyEntries(event, d, c_.fields.size(),
                        [this](torva::Event& e, size_t i) { return Move(e.fields, c_.fields[i]); });
  }
  std::string String() const override { return "rename=" + PairsString(c_.fields); }

 private:
  platform::Status Move(common::MapStr& fields, const FromTo& pair) const {
    SKARVEL_ASSIGN_OR_RETURN(bool put_may_fail, PutMayFail(fields, pair.to));
    // The source goes before the target is written (its removal may clear the way), so a put that
    // fails would lose the value; with fail_on_error the entry must then leave the map as it
    // found it, which only a copy taken beforehand can do. The usual put cannot fail.
    std::optional<common::MapStr> before;
    if (put_may_fail && c_.fail_on_error) before = fields.Clone();
    auto taken = fields.Take(pair.from);
    if (!taken.ok()) return SourceError(taken.status(), pair, c_.ignore_missing);
    common::Value& value = *taken;
    std::string text = put_may_fail ? value.String() : std::string();
    auto put = fields.Put(pair.to, std::move(value));
    if (!put.ok()) {
      if (before) fields = std::move(*before);
      return platform::Status(
          put.status().code(),
          fmt::format("could not put value: {}: {}, {}", pair.to, text, put.status().message()));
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
