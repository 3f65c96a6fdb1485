/*
 * Looks up registered domains with libpsl in one list that the whole process shares. The list is
 * loaded on the first call of either public function. If none can be had, Context gives null and
 * both report Unsupported.
 */
#include "libtorva/processors/registered_domain/public_suffix.h"

#include <fmt/format.h>
#include <libpsl.h>

namespace torva::processors::registered_domain {
namespace {

// The context is made once and only read afterwards (libpsl's lookups are read-only).
const psl_ctx_t* Context() {
  // A function-local static is set up once, even when first calls race. A null result is kept too,
  // so a failed load is not tried again.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

}  // namespace

platform::Status PublicSuffixListStatus() {
  if (Context() == nullptr) return platform::Status::Unsupported("no public suffix list available");
  return platform::Status::OK();
}

platform::Result<std::string> RegisteredDomain(std::string_view host) {
  const psl_ctx_t* ctx = Context();
  if (ctx == nullptr) return platform::Status::Unsupported("no public suffix list available");
  // The empty test comes first because front() and back() need a character. A NUL is refused since
  // c_str() would end the name there.
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos || host.find('\0') != std::string_view::npos) {
    return platform::Status::Invalid(fmt::format("empty label in domain \"{}\"", host));
  }
  // libpsl needs a NUL-terminated string, which a view need not be. The result points into `text`,
  // so it is copied before `text` goes away.
  const std::string text(host);
  const char* domain = psl_registrable_domain(ctx, text.c_str());
  if (domain == nullptr) {
    return platform::Status::Invalid(fmt::format("domain \"{}\" is a public suffix", host));
  }
  return std::string(domain);
}

}  // namespace torva::processors::registered_domain
