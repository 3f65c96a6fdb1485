/*
 * Parses SOCKS5 proxy URLs and runs the client side of the handshake over a connection already
 * open to the proxy. Socks5Connect goes through greeting, optional password exchange, connect
 * request and reply in strict order, reading exactly the bytes each answer has. After success the
 * stream stands at the target's first byte, so the caller can use it as if it were connected
 * directly; after an error it is part-way through the exchange and cannot be reused.
 */
#include "libtorva/common/transport/socks5.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <array>

namespace torva::common::transport {

using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "%40" becomes "@". A percent sign with fewer than two characters after it is kept as it
    // stands, so "50%" is unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      if (std::sscanf(std::string(s.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

const char* ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

// Reads exactly `n` bytes before `deadline`.
Status ReadFull(Conn& conn, char* buf, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    auto left = std::max(deadline - Clock::now(), Clock::duration(1));
    SKARVEL_ASSIGN_OR_RETURN(size_t got, conn.Read(buf, n, left));
    // The stream ended before the full answer arrived, so the bytes read so far are of no use.
    if (got == 0) return Status::Error("unexpected end of stream");
    buf += got;
    n -= got;
  }
  return Status::OK();
}

}  // namespace

std::string ProxyURL::Display() const {
  return "socks5://" + (username.empty() ? "" : username + "@") + address;
}

platform::Result<ProxyURL> ParseProxyURL(std::string_view url) {
  auto fail = [](std::string_view why) {
    return Status::Invalid(fmt::format("invalid proxy_url: {}", why));
  };
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("missing scheme socks5://");
  const std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "socks5") return fail(fmt::format("unsupported scheme '{}', only socks5", scheme));
  std::string_view rest = url.substr(scheme_end + 3);
  // The path is cut off before the credentials are looked for, so a slash in a password has to be
  // written as %2F.
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  ProxyURL out;
  // The last "@" ends the credentials and the first colon in them ends the user name:
  // "u:a:b@p:1080" gives user "u" and password "a:b". Decoding comes after the split, so an
  // escaped "%3A" is not taken for a separator.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (size_t colon = user.find(':'); colon != std::string_view::npos) {
      out.password = PercentDecode(user.substr(colon + 1));
      user = user.substr(0, colon);
    }
    out.username = PercentDecode(user);
  }
  auto hp = SplitHostPort(rest);
  if (!hp.ok() || hp->first.empty() || hp->second.empty()) return fail("missing host or port");
  // Stored with the brackets of an IPv6 host, so the text can be split again when dialling.
  out.address = std::string(rest);
  return out;
}

Status Socks5Connect(Conn& conn, const ProxyURL& proxy, std::string_view host, uint16_t port,
                     bool resolve_locally, std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline =
      timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  // Each write gets what remains until the shared deadline, and at least one clock tick once it
  // has passed, because zero would mean no limit.
  auto left = [&] { return std::max(deadline - Clock::now(), Clock::duration(1)); };
  auto fail = [&](const std::string& why) {
    return Status::Error(fmt::format("socks5 proxy {}: {}", proxy.address, why));
  };
  auto wrap = [&](const Status& st) {
    return Status(st.code(), fmt::format("socks5 proxy {}: {}", proxy.address, st.message()));
  };

  // Greeting: offer no authentication, or user name and password when we have them.
  const bool with_auth = !proxy.username.empty() || !proxy.password.empty();
  // The bytes are version 5, one method offered, and the method: 2 for user name and password, 0
  // for none. The explicit length of 3 matters because a C string would end at the zero byte.
  std::string greet = with_auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  if (Status st = conn.Write(greet, left()); !st.ok()) return wrap(st);
  char choice[2];
  if (Status st = ReadFull(conn, choice, 2, deadline); !st.ok()) return wrap(st);
  if (choice[0] != 5) return fail("not a SOCKS5 proxy");
  if (static_cast<uint8_t>(choice[1]) == 0xff) return fail("no acceptable authentication method");
  if (choice[1] == 2) {
    // Each length travels in a single byte, which cannot express more than 255.
    if (proxy.username.size() > 255 || proxy.password.size() > 255) {
      return fail("user name or password longer than 255 bytes");
    }
    std::string auth;
    // This exchange has its own version number, 1. User "ab" with password "c" is sent as 1, 2,
    // "ab", 1, "c".
    auth.push_back(1);
    auth.push_back(static_cast<char>(proxy.username.size()));
    auth += proxy.username;
    auth.push_back(static_cast<char>(proxy.password.size()));
    auth += proxy.password;
    if (Status st = conn.Write(auth, left()); !st.ok()) return wrap(st);
    char status[2];
    if (Status st = ReadFull(conn, status, 2, deadline); !st.ok()) return wrap(st);
    if (status[1] != 0) return fail("authentication failed");
  } else if (choice[1] != 0) {
    return fail("unsupported authentication method");
  }

  // The connect request, with an address or the name as asked.
  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  const std::string name(host);
  std::string resolved;
  // Literal addresses go out in binary whatever resolve_locally says; the type byte is 1 for IPv4
  // and 4 for IPv6. inet_pton already writes network byte order, as the protocol wants.
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    req.push_back(1);
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    req.push_back(4);
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else if (resolve_locally) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
      return fail(fmt::format("lookup {}: {}", name, gai_strerror(rc)));
    }
    // The first result decides the address type; the others are not tried.
    if (found->ai_family == AF_INET) {
      req.push_back(1);
      req.append(
          reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr),
          4);
    } else {
      req.push_back(4);
      req.append(reinterpret_cast<const char*>(
                     &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr),
                 16);
    }
    ::freeaddrinfo(found);
  } else {
    if (name.empty() || name.size() > 255) return fail("host name empty or too long");
    req.push_back(3);
    req.push_back(static_cast<char>(name.size()));
    req += name;
  }
  // The port goes high byte first: 443 is 0x01bb and is sent as 0x01, 0xbb.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (Status st = conn.Write(req, left()); !st.ok()) return wrap(st);

  char head[4];
  if (Status st = ReadFull(conn, head, 4, deadline); !st.ok()) return wrap(st);
  if (head[0] != 5) return fail("not a SOCKS5 proxy");
  // Byte 1 is the reply code and 0 means success. Byte 3, used below, tells how long the bound
  // address is.
  if (head[1] != 0) return fail(ReplyText(static_cast<uint8_t>(head[1])));
  // The bound address that follows is of no use to us, but must be read past.
  size_t skip = 0;
  switch (head[3]) {
    case 1:
      skip = 4 + 2;
      break;
    case 4:
      skip = 16 + 2;
      break;
    case 3: {
      char len;
      if (Status st = ReadFull(conn, &len, 1, deadline); !st.ok()) return wrap(st);
      // The cast keeps a length above 127 from turning negative where char is signed: 200 gives
      // 202, the name plus a 2-byte port.
      skip = static_cast<uint8_t>(len) + 2;
      break;
    }
    default:
      return fail("unknown address type in the reply");
  }
  // The longest case is a 255-byte name with its port, 257 bytes.
  std::array<char, 258> rest;
  // Unread bytes would appear to the caller as the start of the target's data and break a TLS
  // handshake that follows.
  if (Status st = ReadFull(conn, rest.data(), skip, deadline); !st.ok()) return wrap(st);
  return Status::OK();
}

}  // namespace torva::common::transport
