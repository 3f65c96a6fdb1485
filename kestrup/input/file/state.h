// State: what the collector knows about one file: where it is, who it is on disk, how far it has
// been read (or, in the registry, acknowledged) and how long the knowledge is worth keeping.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "kestrup/input/file/content.h"
#include "kestrup/input/file/state_os.h"
#include "libtorva/common/time.h"
#include "platform/fileid.h"

namespace kestrup::input::file {

using MetaMap = std::map<std::string, std::string>;

// TTL values with a meaning of their own; a positive TTL drops the state that long after its
// Timestamp.
inline constexpr std::chrono::nanoseconds kTTLNever{-1};      // never expires
inline constexpr std::chrono::nanoseconds kTTLUnclaimed{-2};  // loaded, no input claimed it yet
inline constexpr std::chrono::nanoseconds kTTLDropNow{0};     // dropped at the next clean-up

// A value type, copied freely. Source, Offset, Timestamp, TTL, Type, Meta, FileStateOS and Content
// are persisted; Id, Finished, Fileinfo and ProgressId live in memory only.
struct State {
  std::string id;  // cached identity key; empty until first computed
  bool finished = false;
  // Absent for loaded states. Shared and fixed: every line of a harvester carries the one its
  // file was opened with, and a copy of the state costs no copy of it.
  std::shared_ptr<const platform::FileInfo> fileinfo;
  std::string source;
  int64_t offset = 0;
  torva::common::Time timestamp;
  std::chrono::nanoseconds ttl{0};
  std::string type;
  MetaMap meta;  // empty means absent
  StateOS file_state_os;
  // Marks of the bytes before Offset; part of neither the identity nor the meta, so registries
  // without them (and readers that ignore them) see the same states.
  ContentMarks content;
  // The harvester progress that acknowledgements of this state advance (0: none); see
  // kestrup/input/file/ack_progress.h.
  uint64_t progress_id = 0;

  // The identity key: the text form of FileStateOS, prefixed with the meta hash in lower-case hex
  // and "-" when Meta is not empty. Uses and fills the Id cache.
  std::string ID();
  // The same key without touching the cache (a cached Id is still returned).
  std::string ID() const;
  bool IsEqual(const State& other) const { return ID() == other.ID(); }
  // No identity, no source, no meta and the zero time.
  bool IsEmpty() const;
};

// A state as a harvester's events carry it in their private field: shared and fixed, because the
// pipeline's bookkeeping keeps copies of every private value until its event is acknowledged. One
// pointer wide, so that a private value holds it without an allocation of its own.
class StateRef {
 public:
  StateRef() = default;
  explicit StateRef(State state) : node_(new Node{std::move(state)}) {}
  StateRef(const StateRef& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  StateRef(StateRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  StateRef& operator=(StateRef other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~StateRef() {
    if (node_ != nullptr && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  }

  const State* get() const { return node_ != nullptr ? &node_->state : nullptr; }
  const State& operator*() const { return node_->state; }
  const State* operator->() const { return &node_->state; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  struct Node {
    State state;
    std::atomic<int> refs{1};
  };
  Node* node_ = nullptr;
};
static_assert(sizeof(StateRef) == sizeof(void*));

// The state a private value holds, as a State or as a StateRef; null when it holds neither.
const State* StateOf(const std::any& private_value);

// A new, unfinished state at offset 0 that never expires, stamped now.
State NewState(const platform::FileInfo& info, std::string path, std::string type, MetaMap meta);

// A 64-bit hash of the meta entries; independent of their order by construction.
uint64_t HashMeta(const MetaMap& meta);

// Folds `second` into `first` (both have the same identity key): the larger offset (with the
// content marks that describe it), finished when either is, the newer state's source, timestamp,
// TTL and identity, and the union of the metas with the newer state's values winning. The newer is
// `second` only when `first` is strictly older.
void MergeStates(State& first, const State& second);

}  // namespace kestrup::input::file
