// The framed batch protocol of the pipeline-server output, as bytes.
//
// A send of n events is a window frame ("2W", n), then one data frame per event ("2J", sequence
// number counting from 1, length, JSON document), the data frames optionally wrapped into one
// compressed frame ("2C", length, zlib stream). The server answers with acknowledgement frames
// ("2A", the sequence number of the last event it has taken). Integers are 32-bit big-endian.
//
// Frames are built in place: a batch's events are encoded once into one buffer of data frames
// (DataFrames), and any run of consecutive frames is a window once its sequence numbers are
// renumbered from 1 (Renumber), so slow start and resends after a partial acknowledgement cost no
// second encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

struct libdeflate_compressor;

namespace torva::outputs::ferrow {

inline constexpr char kVersion = '2';
inline constexpr char kWindowType = 'W';
inline constexpr char kCompressedType = 'C';
inline constexpr char kJsonType = 'J';
inline constexpr char kAckType = 'A';
inline constexpr size_t kAckSize = 6;          // "2A" and the sequence number
inline constexpr size_t kDataHeaderSize = 10;  // "2J", sequence number, length

void PutUint32(std::string* out, uint32_t v);
uint32_t GetUint32(const char* p);

// Data frames of one batch, in order.
class DataFrames {
 public:
  void Clear();
  // Starts a frame: appends its header with a zero length and returns the buffer to append the
  // document to. Finish or Abandon it before the next Begin.
  std::string* Begin();
  // Fills in the length of the frame begun last.
  void Finish();
  // Takes the frame begun last out again (its event could not be encoded).
  void Abandon();

  size_t size() const { return offsets_.size(); }
  // Sets the sequence numbers of frames [first, first + n) to 1..n and returns their bytes.
  std::string_view Renumber(size_t first, size_t n);
  // The document of frame i, for tests and debugging.
  std::string_view Document(size_t i) const;

 private:
  std::string buf_;
  std::vector<size_t> offsets_;  // start of every finished frame
  size_t open_ = std::string::npos;
};

// Builds the bytes of one send: the window frame for `count` events followed by `frames` as they
// are (level 0) or inside a compressed frame at zlib `level` (1 to 9). Reuses `out`.
class WindowWriter {
 public:
  WindowWriter() = default;
  ~WindowWriter();
  WindowWriter(const WindowWriter&) = delete;
  WindowWriter& operator=(const WindowWriter&) = delete;

  platform::Status Build(uint32_t count, std::string_view frames, int level, std::string* out);

 private:
  libdeflate_compressor* compressor_ = nullptr;
  int compressor_level_ = -1;
};

// Reads acknowledgements from the bytes a server sent. Returns the sequence number of a complete
// acknowledgement frame at the front of `in` and removes it; nullopt-like -1 while fewer than six
// bytes are there. A frame that is not an acknowledgement fails with "pennrow protocol error".
platform::Result<int64_t> TakeAck(std::string* in);

}  // namespace torva::outputs::ferrow
