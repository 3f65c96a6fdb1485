// Peers for the tests of servers built on this folder: blocking TCP, Unix and UDP clients, a TLS
// client, and certificates made with the openssl command line. Only tests include this.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace torva::common::transport::testing {

// A connected blocking socket, or -1.
inline int ConnectTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int ConnectUnix(const std::string& path, int type = SOCK_STREAM) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline void SendUDP(int port, std::string_view data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::close(fd);
}

// Writes ca.pem, server.pem/server.key (for "localhost" and 127.0.0.1), client.pem/client.key
// signed by the CA, and other-ca.pem with stranger.pem/stranger.key signed by another CA, into
// `dir`. Returns false when the openssl command failed.
inline bool MakeCertificates(const std::string& dir) {
  const std::string script =
      "set -e; cd '" + dir +
      "'\n"
      "mk_ca() { openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj \"/CN=$1\" "
      "-keyout $2.key -out $2.pem 2>/dev/null; }\n"
      "mk_cert() { openssl req -newkey rsa:2048 -nodes -subj \"/CN=$1\" -keyout $2.key "
      "-out $2.csr 2>/dev/null; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > $2.ext; "
      "openssl x509 -req -in $2.csr -CA $3.pem -CAkey $3.key -CAcreateserial -days 2 "
      "-extfile $2.ext -out $2.pem 2>/dev/null; }\n"
      "mk_ca 'Test CA' ca; mk_ca 'Other CA' other-ca\n"
      "mk_cert localhost server ca; mk_cert client client ca; mk_cert stranger stranger other-ca\n";
  const std::string file = dir + "/make-certs.sh";
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(script.c_str(), f);
  std::fclose(f);
  return std::system(("bash '" + file + "'").c_str()) == 0;
}

// A blocking TLS client over a connected socket. Connect returns false when the handshake fails;
// with TLS 1.3 a refused client certificate shows only at the first read, so Refused reads once.
class TLSClient {
 public:
  // `cert`/`key` empty: no client certificate. `ca` empty: the server is not verified.
  TLSClient(const std::string& ca, const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ca.empty()) {
      SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
  }
  ~TLSClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  void SetVersion(int version) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
  }
  bool Connect(int port) {
    fd_ = ConnectTCP(port);
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    return SSL_connect(ssl_) == 1;
  }
  bool Write(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Whether the server ended the connection (an alert or a close) within the socket's wait.
  bool Refused() {
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char b;
    int r = SSL_read(ssl_, &b, 1);
    return r <= 0 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ;
  }
  void Shutdown() { SSL_shutdown(ssl_); }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace torva::common::transport::testing
