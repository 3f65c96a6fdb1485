// SecureString: a secret value that never shows itself by accident.
//
// Its text form, wherever it is printed (streams, fmt, debug output), is "<SecureString>". Its
// bytes live in memory that is overwritten before it is released, also when the buffer grows or the
// value is moved from. Reveal() is the one way to the bytes; callers keep what it returns
// short-lived.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace torva::keystore {

// Overwrites a byte range so the compiler cannot drop the writes.
void Cleanse(void* data, std::size_t size);

// An allocator that wipes memory before handing it back.
template <typename T>
struct SecureAllocator {
  using value_type = T;
  SecureAllocator() = default;
  template <typename U>
  SecureAllocator(const SecureAllocator<U>&) {}  // NOLINT: rebinding is implicit by design
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    Cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const SecureAllocator<U>&) const {
    return true;
  }
};

// A byte buffer that is wiped when released. Moving it hands over the memory without a copy.
using SecureBytes = std::vector<char, SecureAllocator<char>>;

class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecureString(SecureBytes bytes) : bytes_(std::move(bytes)) {}

  // The secret's bytes; valid while this value lives and is not changed.
  std::string_view Reveal() const { return {bytes_.data(), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Always "<SecureString>".
  static std::string_view String() { return "<SecureString>"; }

  // Compares in time that does not depend on where the values differ.
  friend bool operator==(const SecureString& a, const SecureString& b);

  friend std::ostream& operator<<(std::ostream& os, const SecureString&) { return os << String(); }

 private:
  SecureBytes bytes_;
};

}  // namespace torva::keystore

template <>
struct fmt::formatter<torva::keystore::SecureString> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const torva::keystore::SecureString&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(torva::keystore::SecureString::String(), ctx);
  }
};
