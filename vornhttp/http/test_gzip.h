// Test helper: decompresses a whole gzip stream.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace vornhttp::http::testing {

// The decompressed text, or "<error>" when the stream is invalid or incomplete.
inline std::string Gunzip(std::string_view in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<error>";
}

}  // namespace vornhttp::http::testing
