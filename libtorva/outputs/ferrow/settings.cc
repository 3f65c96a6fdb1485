/*
 * Maps the output's configuration keys to Settings fields and checks the values. FromConfig is the
 * entry point: it rejects a removed key, then unpacks the section over the defaults. Describe
 * supplies the key names and simple limits, Validate the checks with messages of their own.
 */
#include "libtorva/outputs/ferrow/settings.h"

namespace torva::outputs::ferrow {

using platform::Status;

void Settings::Describe(cfg::Record<Settings>& r) {
  r.Field("hosts", &Settings::hosts, "required");
  r.Field("worker", &Settings::worker, "min=1");
  r.Field("loadbalance", &Settings::load_balance);
  r.Field("index", &Settings::index);
  r.Field("bulk_max_size", &Settings::bulk_max_size);
  r.Field("slow_start", &Settings::slow_start);
  r.Field("timeout", &Settings::timeout);
  r.Field("ttl", &Settings::ttl, "min=0");
  r.Field("pipelining", &Settings::pipelining, "min=0");
  r.Field("compression_level", &Settings::compression_level);
  r.Field("max_retries", &Settings::max_retries, "min=-1");
  r.Field("backoff", &Settings::backoff);
  r.Field("escape_html", &Settings::escape_html);
  r.Field("ssl", &Settings::ssl);
  r.Field("proxy_url", &Settings::proxy_url);
  r.Field("proxy_use_local_resolver", &Settings::proxy_use_local_resolver);
}

Status Settings::Validate() const {
  // Zero passes; only negative values are refused.
  if (timeout.count() < 0) return Status::Invalid("timeouts must not be negative");
  if (compression_level < 0 || compression_level > 9) {
    return Status::Invalid("compression level must be within 0 and 9");
  }
  // Without an ssl section there is nothing to check.
  if (ssl.has_value()) SKARVEL_RETURN_IF_ERROR(ssl->Validate());
  return Status::OK();
}

platform::Result<Settings> Settings::FromConfig(const cfg::Config& section) {
  // Checked before unpacking, so this message comes first even when other settings are wrong as
  // well.
  if (section.HasField("port")) {
    return Status::Invalid("setting '" + section.PathOf("port") + "' has been removed");
  }
  Settings s;
  SKARVEL_RETURN_IF_ERROR(section.Unpack(&s));
  return s;
}

}  // namespace torva::outputs::ferrow
