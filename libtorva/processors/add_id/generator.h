// Time-ordered unique identifiers: 15 bytes (a 24-bit sequence, a 48-bit millisecond timestamp
// and a 6-byte node value, interleaved so that identifiers made close together share prefixes) in
// URL-safe base64 without padding, 20 characters.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace torva::processors::add_id {

class IdGenerator {
 public:
  using Node = std::array<uint8_t, 6>;
  // Milliseconds since the Unix epoch.
  using Clock = std::function<int64_t()>;

  // `sequence` is the counter before the first identifier.
  IdGenerator(uint64_t sequence, Node node, Clock clock);

  // The process-wide generator, made on first use: a random sequence, and the hardware address of
  // the first non-loopback interface with a six-byte address that is not all zeros (or six random
  // bytes with the lowest bit of the first set), XORed with six random bytes.
  static IdGenerator& Shared();

  // The next identifier. The timestamp never goes back, and moves on by one when the 24-bit
  // sequence wraps to 0 so that no two identifiers are equal. Safe from any thread.
  std::string Next();

 private:
  std::mutex mu_;
  uint64_t sequence_;
  int64_t last_timestamp_ = 0;
  const Node node_;
  const Clock clock_;
};

}  // namespace torva::processors::add_id
