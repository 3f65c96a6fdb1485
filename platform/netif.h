// The host's network interfaces with their hardware and IP addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

struct NetInterface {
  std::string name;
  bool loopback = false;
  std::vector<uint8_t> hardware_address;  // empty when the interface has none
  std::vector<std::string> addresses;     // IPv4 and IPv6 addresses in text form, without zone
};

struct NetInterfaces {
  std::vector<NetInterface> interfaces;  // in the system's order
  Status error;  // what could not be read; the interfaces above are still usable
};

// Lists every interface. When the list cannot be read at all, `interfaces` is empty and `error`
// says why.
NetInterfaces ListNetInterfaces();

// "0a:1b:2c:3d:4e:5f": lower-case hexadecimal pairs joined with ":".
std::string FormatHardwareAddress(const std::vector<uint8_t>& address);

}  // namespace platform
