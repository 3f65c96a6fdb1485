/*
 * Implements the lazily created scratch map: copies of a cache own separate map objects, and an
 * unwritten cache stays without one.
 */
#include "libtorva/publisher/event.h"

namespace torva::publisher {

EventCache::EventCache(const EventCache& other)
    : m_(other.m_ ? std::make_unique<common::MapStr>(*other.m_) : nullptr) {}

EventCache& EventCache::operator=(const EventCache& other) {
  if (this != &other) m_ = other.m_ ? std::make_unique<common::MapStr>(*other.m_) : nullptr;
  return *this;
}

platform::Result<common::Value> EventCache::Put(std::string_view key, common::Value value) {
  if (!m_) m_ = std::make_unique<common::MapStr>();
  return m_->Put(key, std::move(value));
}

platform::Result<const common::Value*> EventCache::GetValue(std::string_view key) const {
  if (!m_) return common::ErrKeyNotFound();
  // The cast selects the const overload, since a const unique_ptr still yields a mutable map.
  return static_cast<const common::MapStr&>(*m_).GetValue(key);
}

}  // namespace torva::publisher
