/*
 * Lists the network interfaces of a Linux host with their hardware and IP addresses. getifaddrs
 * yields a flat list in which an interface can appear once per address, so InterfaceNamed merges
 * the entries by name. A failed address conversion is collected and the walk goes on, so the
 * result can hold both interfaces and an error.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <string_view>

namespace platform {
namespace {

// Finds the entry or appends one. The reference points into the vector, so a later call that
// appends can invalidate it; the caller fetches it anew for each list entry.
NetInterface& InterfaceNamed(std::vector<NetInterface>& list, std::string_view name) {
  for (NetInterface& i : list) {
    if (i.name == name) return i;
  }
  NetInterface& added = list.emplace_back();
  added.name = std::string(name);
  return added;
}

}  // namespace

NetInterfaces ListNetInterfaces() {
  NetInterfaces out;
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    out.error = Status::FromErrno("getifaddrs", errno);
    return out;
  }
  std::vector<Status> errors;
  for (struct ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& iface = InterfaceNamed(out.interfaces, a->ifa_name);
    iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // The interface is already listed by now, so one without an address still shows up.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        size_t n = ll->sll_halen;
        // The length field may exceed the fixed array, and the copy must stay inside it.
        if (n > sizeof(ll->sll_addr)) n = sizeof(ll->sll_addr);
        iface.hardware_address.assign(ll->sll_addr, ll->sll_addr + n);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
          errors.push_back(Status::FromErrno(iface.name + ": IPv4 address", errno));
        } else {
          iface.addresses.emplace_back(text);
        }
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) == nullptr) {
          errors.push_back(Status::FromErrno(iface.name + ": IPv6 address", errno));
        } else {
          iface.addresses.emplace_back(text);
        }
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(head);
  out.error = Status::Join(errors);
  return out;
}

std::string FormatHardwareAddress(const std::vector<uint8_t>& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += ':';
    // High digit first: 0xfc gives f, then c, and 0x0a keeps its leading zero.
    out += kHex[address[i] >> 4];
    out += kHex[address[i] & 0xf];
  }
  return out;
}

}  // namespace platform
