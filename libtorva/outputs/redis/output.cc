#include "libtorva/outputs/redis/output.h"

#include "libtorva/common/transport/dialer.h"
#include "libtorva/logp/logger.h"
#include "libtorva/outputs/redis/backoff_client.h"
#include "libtorva/outputs/redis/client.h"
#include "libtorva/outputs/redis/settings.h"

namespace torva::outputs::redis {

namespace transport = common::transport;

namespace {

// The TLS of one host: none for redis://, the `ssl` settings for a bare host when they are
// enabled, and for rediss:// the `ssl` settings or, without enabled ones, the defaults (the
// system's authorities, full verification).
platform::Result<std::shared_ptr<const transport::ClientTLS>> HostTLS(
    HostURL::Scheme scheme, const std::shared_ptr<const transport::ClientTLS>& configured,
    std::shared_ptr<const transport::ClientTLS>* defaults) {
  switch (scheme) {
    case HostURL::Scheme::kRedis:
      return std::shared_ptr<const transport::ClientTLS>();
    case HostURL::Scheme::kNone:
      return configured;
    case HostURL::Scheme::kRediss:
      if (configured != nullptr) return configured;
      if (*defaults == nullptr) {
        SKARVEL_ASSIGN_OR_RETURN(*defaults, transport::ClientTLS::New(transport::TLSConfig{}));
      }
      return *defaults;
  }
  return std::shared_ptr<const transport::ClientTLS>();
}

}  // namespace

platform::Result<Group> MakeOutput(IndexManager*, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section) {
  cfg::Config filled;
  SKARVEL_ASSIGN_OR_RETURN(Settings settings, ReadSettings(section, info.torva, &filled));
  SKARVEL_RETURN_IF_ERROR(settings.Validate());
  SKARVEL_ASSIGN_OR_RETURN(
      outil::Selector key,
      outil::BuildSelectorFromConfig(
          filled,
          outil::Settings{
              .key = "key", .multi_key = "keys", .enable_single_only = true, .fail_empty = true}));
  SKARVEL_ASSIGN_OR_RETURN(std::vector<std::string> hosts, ReadHostList(section));
  std::shared_ptr<const transport::ClientTLS> tls, default_tls;
  if (settings.ssl.has_value() && settings.ssl->IsEnabled()) {
    SKARVEL_ASSIGN_OR_RETURN(tls, transport::ClientTLS::New(*settings.ssl));
  }
  const std::string index = outil::ToLower(settings.index);

  std::vector<std::shared_ptr<NetworkClient>> clients;
  for (const std::string& host : hosts) {
    SKARVEL_ASSIGN_OR_RETURN(HostURL url, ParseHost(host));
    SKARVEL_ASSIGN_OR_RETURN(auto host_tls, HostTLS(url.scheme, tls, &default_tls));
    SKARVEL_ASSIGN_OR_RETURN(
        transport::Dialer dialer,
        transport::Dialer::New({.network = "tcp",
                                .timeout = settings.timeout,
                                .proxy_url = settings.proxy_url,
                                .proxy_use_local_resolver = settings.proxy_use_local_resolver,
                                .tls = std::move(host_tls)}));
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<codec::Codec> codec,
                             codec::CreateEncoder(info, settings.codec));
    ClientOptions options{.address = url.address,
                          .timeout = settings.timeout,
                          .password = url.password.value_or(settings.password),
                          .db = settings.db,
                          .index = index,
                          .datatype = settings.data_type(),
                          .key = key};
    auto client =
        std::make_shared<Client>(std::move(dialer), std::move(options), observer, std::move(codec));
    clients.push_back(std::make_shared<BackoffClient>(std::move(client), settings.backoff.init,
                                                      settings.backoff.max));
  }
  return SuccessNet(settings.load_balance, settings.bulk_max_size, settings.max_retries,
                    std::move(clients));
}

platform::Status RegisterOutput(Registry& registry) {
  return registry.Register(std::string(kOutputType), &MakeOutput);
}

}  // namespace torva::outputs::redis
