// The reader chain: every reader takes messages from the one below and hands them to the one above,
// down to the line reader, which reads bytes from a ByteStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "libtorva/reader/message.h"
#include "platform/status.h"

namespace torva::reader {

// One reader of the chain.
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills *msg with the next message (replacing what it held) and returns the error, if any. A
  // message and an error may come together; callers look at both (a message with Bytes 0 carries
  // nothing). Implementations reuse msg->content's capacity.
  virtual platform::Status Next(Message* msg) = 0;
};

// A source of bytes, such as an open file.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to buf.size() bytes into buf and stores the count in *n. Bytes may be read and an
  // error returned in the same call; the bytes count either way. End of data is EndOfFile().
  virtual platform::Status Read(std::span<char> buf, size_t* n) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

// A byte stream that can be positioned, as files can.
class SeekableStream : public ByteStream {
 public:
  // Moves the read position and returns the new position from the start.
  virtual platform::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// The end of the data: "EOF". The harvester backs off and reads again, or closes.
const platform::Status& EndOfFile();
bool IsEndOfFile(const platform::Status& s);

// A line that cannot be parsed: "line is unparsable". The harvester skips it and goes on.
const platform::Status& ErrLineUnparsable();
bool IsLineUnparsable(const platform::Status& s);

// Where readers send their log messages; the owner connects it to a named logger.
enum class LogLevel { kDebug, kInfo, kError };
using LogFunc = std::function<void(LogLevel, const std::string&)>;

}  // namespace torva::reader
