/*
 * Makes the identifiers: picks a node value once, then turns a counter and a clock into 15 bytes
 * and those into text. Shared seeds the process-wide instance with a random sequence and the
 * result of ChooseNode. Next advances the counter and the last timestamp together under one mutex,
 * then packs and encodes its local copies outside the lock. Sequence and timestamp must change as
 * a pair, because uniqueness within a generator rests on the time moving on whenever the sequence
 * starts over.
 */
#include "libtorva/processors/add_id/generator.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "platform/netif.h"

namespace torva::processors::add_id {
namespace {

// Cryptographic random bytes; the standard engine only when OpenSSL cannot give any.
void RandomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device rd;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rd());
}

IdGenerator::Node ChooseNode() {
  IdGenerator::Node node{};
  bool found = false;
  for (const platform::NetInterface& i : platform::ListNetInterfaces().interfaces) {
    // Addresses of another length cannot fill the six-byte node, so such interfaces are passed
    // over.
    if (i.loopback || i.hardware_address.size() != node.size()) continue;
    if (std::all_of(i.hardware_address.begin(), i.hardware_address.end(),
                    [](uint8_t b) { return b == 0; })) {
      continue;
    }
    std::copy(i.hardware_address.begin(), i.hardware_address.end(), node.begin());
    found = true;
    break;
  }
  if (!found) {
    RandomBytes(node.data(), node.size());
    node[0] |= 0x01;  // a multicast address, which no real interface has
  }
  // The mask is drawn anew on each call, so two processes on the same interface get different
  // nodes, barring chance, and the identifiers do not show the hardware address itself.
  IdGenerator::Node mask;
  RandomBytes(mask.data(), mask.size());
  for (size_t i = 0; i < node.size(); ++i) node[i] ^= mask[i];
  return node;
}

void AppendBase64Url(const uint8_t* bytes, size_t n, std::string* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t i = 0;
  // Three bytes become four characters, highest bits first: 0x2a 0x00 0xe5 splits into 10, 32, 3
  // and 37, which gives "KgDl".
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int k = 3; k >= 0; --k) out->push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  // One byte left over gives two characters and two give three, with zero bits as filling. The 15
  // bytes of an identifier divide evenly and never get here.
  if (i < n) {
    uint32_t v = uint32_t{bytes[i]} << 16 | (i + 1 < n ? uint32_t{bytes[i + 1]} << 8 : 0);
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    if (i + 1 < n) out->push_back(kAlphabet[(v >> 6) & 63]);
  }
}

}  // namespace

IdGenerator::IdGenerator(uint64_t sequence, Node node, Clock clock)
    : sequence_(sequence), node_(node), clock_(std::move(clock)) {}

IdGenerator& IdGenerator::Shared() {
  // A function-local static is initialised once, even when several threads arrive together. The
  // class holds a mutex and cannot be moved, so the lambda has to return the new object directly;
  // returning a named local would not compile.
  static IdGenerator generator = [] {
    uint64_t sequence = 0;
    RandomBytes(reinterpret_cast<uint8_t*>(&sequence), sizeof(sequence));
    return IdGenerator(sequence, ChooseNode(), [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    });
  }();
  return generator;
}

std::string IdGenerator::Next() {
  uint32_t seq;
  uint64_t ts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++sequence_;
    // Only the low 24 bits count, so the random 64-bit start needs no trimming, and an overflow of
    // the full counter falls on a normal wrap to 0.
    seq = static_cast<uint32_t>(sequence_ & 0xffffff);
    int64_t now = clock_();
    // After 2^24 identifiers the sequence values repeat, so the wrap must move to a timestamp
    // later than the last one, whatever the clock says. Otherwise a clock that is behind is held
    // at the last timestamp.
    if (seq == 0) {
      now = last_timestamp_ + 1;
    } else if (now < last_timestamp_) {
      now = last_timestamp_;
    }
    last_timestamp_ = now;
    ts = static_cast<uint64_t>(now);
  }
  // Bytes 2 to 11 hold the time above its low 16 bits and the node, so they change only about
  // every 65.5 seconds (65,536 ms). The quickly changing low time bytes go near the end.
  const uint8_t b[15] = {static_cast<uint8_t>(seq),
                         static_cast<uint8_t>(seq >> 16),
                         static_cast<uint8_t>(ts >> 16),
                         static_cast<uint8_t>(ts >> 24),
                         static_cast<uint8_t>(ts >> 32),
                         static_cast<uint8_t>(ts >> 40),
                         node_[0],
                         node_[1],
                         node_[2],
                         node_[3],
                         node_[4],
                         node_[5],
                         static_cast<uint8_t>(ts >> 8),
                         static_cast<uint8_t>(seq >> 8),
                         static_cast<uint8_t>(ts)};
  std::string out;
  out.reserve(20);
  AppendBase64Url(b, sizeof(b), &out);
  return out;
}

}  // namespace torva::processors::add_id
