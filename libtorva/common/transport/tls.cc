/*
 * Turns a TLSConfig into an OpenSSL server context and makes one SSL object from it for each
 * socket handed in. New validates the settings and then applies them step by step; the first error
 * ends it and the half-built object frees its context. The order counts: ApplyProtocols relies on
 * names that Validate has checked and may lower the security level before certificates are loaded,
 * and LoadKey compares the key with the certificate already in the context. Certificates, keys and
 * authorities may each be PEM text or a file path. Failure texts come from OpenSSL's per-thread
 * error queue through LastTLSError, so steps that end on an expected error clear the queue.
 */
#include "libtorva/common/transport/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>

namespace torva::common::transport {

using platform::Status;

namespace {

// Shared by Validate, which looks names up, and ApplyProtocols, which maps them to OpenSSL's
// numbers. "TLSv1" and "TLSv1.0" are two spellings of the same version.
const std::map<std::string, int, std::less<>>& ProtocolVersions() {
  static const std::map<std::string, int, std::less<>> versions = {
      {"TLSv1.0", TLS1_VERSION},   {"TLSv1", TLS1_VERSION},     {"TLSv1.1", TLS1_1_VERSION},
      {"TLSv1.2", TLS1_2_VERSION}, {"TLSv1.3", TLS1_3_VERSION},
  };
  return versions;
}

// The match is exact and case-sensitive: "none" is found, "None" is not.
bool OneOf(const std::string& v, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return v == n; });
}

// The marker may stand anywhere, so text before the first PEM block does no harm. A value without
// it is taken as a file path.
bool IsPEMText(const std::string& s) { return s.find("-----BEGIN") != std::string::npos; }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// A BIO over the PEM text itself or over the file it names.
BioPtr OpenPEM(const std::string& source) {
  if (IsPEMText(source)) {
    // The memory BIO reads straight from the string without copying it, so the source must outlive
    // the BIO and stay unchanged.
    return BioPtr(BIO_new_mem_buf(source.data(), static_cast<int>(source.size())));
  }
  return BioPtr(BIO_new_file(source.c_str(), "r"));
}

// Names a source in error messages. Inline text is replaced by a fixed label, which keeps a
// private key given that way out of logs.
std::string What(const std::string& source) {
  return IsPEMText(source) ? std::string("(inline PEM)") : source;
}

// Hands OpenSSL the passphrase as bytes plus a length, without a terminating zero. One longer than
// the buffer is cut to its size.
int PassphraseCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  int n = static_cast<int>(std::min<size_t>(pass->size(), static_cast<size_t>(size)));
  std::copy_n(pass->data(), n, buf);
  return n;
}

// Accepts every peer certificate: verification_mode "none".
int AcceptAny(int /*preverify*/, X509_STORE_CTX* /*ctx*/) { return 1; }

Status LoadCertificateChain(SSL_CTX* ctx, const std::string& source) {
  BioPtr bio = OpenPEM(source);
  if (!bio) {
    return Status::Invalid(fmt::format("TLS: cannot open certificate {}: {}", What(source),
                                       LastTLSError("cannot read")));
  }
  // The first certificate in the source must be the server's own; those after it are sent along as
  // its chain.
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  // The context takes its own reference to the leaf, so ours is released on both paths. X509_free
  // accepts the null of a failed read.
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    return Status::Invalid(fmt::format("TLS: cannot load certificate {}: {}", What(source),
                                       LastTLSError("no certificate")));
  }
  X509_free(leaf);
  // Intermediate certificates that follow the leaf.
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // On success the context takes over this certificate without adding a reference, so it is
    // freed here only when adding fails.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Status::Invalid(
          fmt::format("TLS: cannot add chain certificate: {}", LastTLSError("unknown")));
    }
  }
  // The read that finds no further certificate leaves an entry in the queue. LastTLSError takes
  // the oldest entry, so a leftover would be reported as the cause of some later failure.
  ERR_clear_error();  // the end of the PEM stream
  return Status::OK();
}

Status LoadKey(SSL_CTX* ctx, const std::string& source, const std::string& passphrase) {
  BioPtr bio = OpenPEM(source);
  if (!bio) {
    return Status::Invalid(
        fmt::format("TLS: cannot open key {}: {}", What(source), LastTLSError("cannot read")));
  }
  // The callback is needed because OpenSSL's default one would read the user pointer as a C
  // string, not as a std::string. The cast only satisfies the void* parameter; the callback does
  // not modify the passphrase.
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback,
                                           const_cast<std::string*>(&passphrase));
  if (pkey == nullptr) {
    return Status::Invalid(
        fmt::format("TLS: cannot load key {}: {}", What(source), LastTLSError("no key")));
  }
  int ok = SSL_CTX_use_PrivateKey(ctx, pkey);
  // The context holds its own reference by now, so ours can go before the result is looked at.
  EVP_PKEY_free(pkey);
  // The check compares the key with the certificate in the context, which is why
  // LoadCertificateChain has to run first.
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Status::Invalid(fmt::format("TLS: key {} does not match the certificate: {}",
                                       What(source), LastTLSError("mismatch")));
  }
  return Status::OK();
}

// Puts each authority in two places: the store that client certificates are verified against, and
// the list of names sent to clients when a certificate is requested.
Status LoadAuthorities(SSL_CTX* ctx, const std::vector<std::string>& sources) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // Owned by this function until SSL_CTX_set_client_CA_list takes it, so each earlier return has
  // to free it together with its names.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const std::string& source : sources) {
    BioPtr bio = OpenPEM(source);
    if (!bio) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Status::Invalid(fmt::format("TLS: cannot open certificate authority {}: {}",
                                         What(source), LastTLSError("cannot read")));
    }
    int count = 0;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      ++count;
      X509_STORE_add_cert(store, ca);
      // The store keeps its own reference to the certificate, but the subject name belongs to the
      // certificate, so the list needs a copy.
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
      X509_free(ca);
    }
    ERR_clear_error();
    // Counted per source, so a file without certificates is an error even when another source
    // supplied some.
    if (count == 0) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Status::Invalid(
          fmt::format("TLS: no certificate found in certificate authority {}", What(source)));
    }
  }
  SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
  return Status::OK();
}

// OpenSSL is given a range, not a set: "TLSv1.1" with "TLSv1.3" also enables TLS 1.2. An empty
// list means 1.2 to 1.3.
Status ApplyProtocols(SSL_CTX* ctx, const std::vector<std::string>& protocols) {
  int lo = TLS1_2_VERSION, hi = TLS1_3_VERSION;
  if (!protocols.empty()) {
    // Starts with the ends swapped so that the first name replaces both. For "TLSv1.2" alone, lo
    // falls from 1.3 to 1.2 and hi rises from 1.0 to 1.2.
    lo = TLS1_3_VERSION;
    hi = TLS1_VERSION;
    for (const std::string& p : protocols) {
      int v = ProtocolVersions().at(p);  // checked by Validate
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (lo < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);  // old versions need SHA-1
  if (SSL_CTX_set_min_proto_version(ctx, lo) != 1 || SSL_CTX_set_max_proto_version(ctx, hi) != 1) {
    return Status::Invalid(
        fmt::format("TLS: cannot set the supported protocols: {}", LastTLSError("unknown")));
  }
  return Status::OK();
}

// OpenSSL sets TLS 1.3 suites through a separate call, so the names are split by prefix:
// "TLS_AES_128_GCM_SHA256" goes to tls13, "ECDHE-RSA-AES128-GCM-SHA256" to legacy. A list that
// stays empty leaves OpenSSL's default for that group.
Status ApplyCiphers(SSL_CTX* ctx, const std::vector<std::string>& suites) {
  std::string legacy, tls13;
  for (const std::string& s : suites) {
    std::string& list = s.rfind("TLS_", 0) == 0 ? tls13 : legacy;
    if (!list.empty()) list += ':';
    list += s;
  }
  if (!legacy.empty() && SSL_CTX_set_cipher_list(ctx, legacy.c_str()) != 1) {
    return Status::Invalid(
        fmt::format("TLS: unsupported cipher suites {}: {}", legacy, LastTLSError("unknown")));
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return Status::Invalid(
        fmt::format("TLS: unsupported cipher suites {}: {}", tls13, LastTLSError("unknown")));
  }
  return Status::OK();
}

Status ApplyCurves(SSL_CTX* ctx, const std::vector<std::string>& curves) {
  // Without this return an empty list would be passed on; OpenSSL's default groups stay in force
  // instead.
  if (curves.empty()) return Status::OK();
  std::string list;
  for (const std::string& c : curves) {
    if (!list.empty()) list += ':';
    list += c;
  }
  if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
    return Status::Invalid(
        fmt::format("TLS: unsupported curve types {}: {}", list, LastTLSError("unknown")));
  }
  return Status::OK();
}

}  // namespace

void TLSConfig::Describe(torva::cfg::Record<TLSConfig>& r) {
  r.Field("enabled", &TLSConfig::enabled);
  r.Field("verification_mode", &TLSConfig::verification_mode);
  r.Field("supported_protocols", &TLSConfig::supported_protocols);
  r.Field("cipher_suites", &TLSConfig::cipher_suites);
  r.Field("certificate_authorities", &TLSConfig::certificate_authorities);
  r.Field("certificate", &TLSConfig::certificate);
  r.Field("key", &TLSConfig::key);
  r.Field("key_passphrase", &TLSConfig::key_passphrase);
  r.Field("curve_types", &TLSConfig::curve_types);
  r.Field("client_authentication", &TLSConfig::client_authentication);
}

// Checks only the names that have a fixed set here. Cipher suites, curves and PEM sources are
// tested when New applies them. An empty client_authentication passes, since New picks a value for
// it.
Status TLSConfig::Validate() const {
  if (!OneOf(verification_mode, {"full", "strict", "certificate", "none"})) {
    return Status::Invalid(fmt::format("unknown verification_mode '{}'", verification_mode));
  }
  for (const std::string& p : supported_protocols) {
    if (!ProtocolVersions().contains(p)) {
      return Status::Invalid(fmt::format("unsupported tls version: {}", p));
    }
  }
  if (!client_authentication.empty() &&
      !OneOf(client_authentication, {"none", "optional", "required"})) {
    return Status::Invalid(
        fmt::format("unknown client authentication type '{}'", client_authentication));
  }
  return Status::OK();
}

platform::Result<std::shared_ptr<ServerTLS>> ServerTLS::New(const TLSConfig& config,
                                                            std::string server_name) {
  SKARVEL_RETURN_IF_ERROR(config.Validate());
  if (config.certificate.empty() || config.key.empty()) {
    return Status::Invalid("TLS: a server needs a certificate and a key");
  }
  std::shared_ptr<ServerTLS> tls(new ServerTLS());
  tls->server_name_ = std::move(server_name);
  // The object owns the context from here on, so each early return below frees it through the
  // destructor.
  tls->ctx_ = SSL_CTX_new(TLS_server_method());
  if (tls->ctx_ == nullptr) {
    return Status::Error(fmt::format("TLS: cannot create a context: {}", LastTLSError("unknown")));
  }
  SSL_CTX* ctx = tls->ctx_;
  // Peers that drop the connection without a closing alert end their stream like any other.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Lets OpenSSL give back a connection's buffers while they are empty, which saves memory when
  // many connections sit idle.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SKARVEL_RETURN_IF_ERROR(ApplyProtocols(ctx, config.supported_protocols));
  SKARVEL_RETURN_IF_ERROR(ApplyCiphers(ctx, config.cipher_suites));
  SKARVEL_RETURN_IF_ERROR(ApplyCurves(ctx, config.curve_types));
  SKARVEL_RETURN_IF_ERROR(LoadCertificateChain(ctx, config.certificate));
  SKARVEL_RETURN_IF_ERROR(LoadKey(ctx, config.key, config.key_passphrase));

  std::string auth = config.client_authentication;
  // With no explicit choice, configuring authorities is what turns client certificates on: they
  // are then required, otherwise none is asked for.
  if (auth.empty()) auth = config.certificate_authorities.empty() ? "none" : "required";
  if (!config.certificate_authorities.empty()) {
    SKARVEL_RETURN_IF_ERROR(LoadAuthorities(ctx, config.certificate_authorities));
  } else if (auth != "none") {
    SSL_CTX_set_default_verify_paths(ctx);  // the system's trust store
  }
  int mode = SSL_VERIFY_NONE;
  // Requests a certificate but lets a client without one through; the extra flag for "required"
  // makes that handshake fail.
  if (auth == "optional") mode = SSL_VERIFY_PEER;
  if (auth == "required") mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  // A null callback keeps the result of OpenSSL's own checks. AcceptAny overrides that result, but
  // a required client must still present some certificate.
  SSL_CTX_set_verify(ctx, mode, config.verification_mode == "none" ? AcceptAny : nullptr);
  // Session tickets would only cost work: the inputs never resume sessions.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return tls;
}

// Each SSL holds its own reference to the context, so connections made earlier stay usable after
// this.
ServerTLS::~ServerTLS() { SSL_CTX_free(ctx_); }

// Prepares the server side without starting the handshake. The caller owns the result and must
// free it; the descriptor stays the caller's too, as SSL_free does not close a socket set with
// SSL_set_fd. Null means failure.
SSL* ServerTLS::NewConnection(int fd) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

// Meant for a finished handshake. Values the connection does not have, such as a server name the
// client never sent, keep their defaults.
TLSInfo ConnectionInfo(SSL* ssl) {
  TLSInfo info;
  info.version = SSL_get_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) info.cipher = SSL_CIPHER_get_name(c);
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) info.server_name = sni;
  auto subject = [](X509* cert) {
    char buf[512];
    // Writes the subject on one line and cuts it to fit the buffer.
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
    return std::string(buf);
  };
  // This call returns a reference of our own, which must be freed, while the chain below is only
  // borrowed. The peer's own certificate therefore comes first in the list.
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    info.peer_certificates.push_back(subject(peer));
    X509_free(peer);
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    // On the server side the chain does not hold the peer's own certificate.
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      info.peer_certificates.push_back(subject(sk_X509_value(chain, i)));
    }
  }
  return info;
}

// Reports the oldest queued error, usually the root cause, and empties the queue. Call it once per
// failure: a second call would find nothing and return the fallback.
std::string LastTLSError(std::string_view fallback) {
  unsigned long err = ERR_get_error();
  if (err == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(err, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

}  // namespace torva::common::transport
