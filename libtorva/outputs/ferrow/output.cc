/*
 * Turns the configuration section into a group of ready network clients. Settings and hosts are
 * read first, then each host entry gets its own dialer, encoder and client, and the finished list
 * goes to SuccessNet with the load-balancing, batch and retry settings. The first step that fails
 * ends the construction and returns its error. RegisterOutput makes MakeOutput available under the
 * output's type name.
 */
#include "libtorva/outputs/ferrow/output.h"

#include "libtorva/common/transport/dialer.h"
#include "libtorva/outputs/backoff.h"
#include "libtorva/outputs/codec/json.h"
#include "libtorva/outputs/ferrow/clients.h"
#include "libtorva/outputs/ferrow/settings.h"
#include "libtorva/outputs/outil/selector.h"

namespace torva::outputs::ferrow {

namespace transport = common::transport;

platform::Result<Group> MakeOutput(IndexManager*, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section) {
  SKARVEL_ASSIGN_OR_RETURN(Settings settings, Settings::FromConfig(section));
  SKARVEL_ASSIGN_OR_RETURN(std::vector<std::string> hosts, ReadHostList(section));
  // Lowering applies to the configured index and to the fallback prefix alike.
  const std::string index = outil::ToLower(settings.index.value_or(info.index_prefix));

  // Stays null when TLS is absent or disabled; otherwise the one object is shared by the dialers
  // of all clients.
  std::shared_ptr<const transport::ClientTLS> tls;
  if (settings.ssl.has_value() && settings.ssl->IsEnabled()) {
    SKARVEL_ASSIGN_OR_RETURN(tls, transport::ClientTLS::New(*settings.ssl));
  }
  std::vector<std::shared_ptr<NetworkClient>> clients;
  for (const std::string& host : hosts) {
    SKARVEL_ASSIGN_OR_RETURN(
        transport::Dialer dialer,
        transport::Dialer::New({.network = "tcp",
                                .timeout = settings.timeout,
                                .proxy_url = settings.proxy_url,
                                .proxy_use_local_resolver = settings.proxy_use_local_resolver,
                                .tls = tls}));
    // A host given without a port gets kDefaultPort, 5044.
    ClientOptions options{.address = transport::WithDefaultPort(host, kDefaultPort),
                          .timeout = settings.timeout,
                          .compression_level = settings.compression_level,
                          .ttl = settings.ttl,
                          .pipelining = settings.pipelining,
                          .slow_start = settings.slow_start,
                          .bulk_max_size = settings.bulk_max_size};
    // Built anew in each round because the client takes ownership of its encoder.
    auto encoder = std::make_unique<BatchEncoder>(
        std::make_unique<codec::JsonCodec>(
            info.version, codec::JsonSettings{.escape_html = settings.escape_html}),
        index);
    std::shared_ptr<NetworkClient> client;
    // Only 0 selects the synchronous client; 1 still gives the asynchronous one, with a single
    // window in flight.
    if (settings.pipelining == 0) {
      client = std::make_shared<SyncClient>(std::move(dialer), std::move(options), observer,
                                            std::move(encoder));
    } else {
      client = std::make_shared<AsyncClient>(std::move(dialer), std::move(options), observer,
                                             std::move(encoder));
    }
    // The back-off wrapper goes around either kind of client, so the group sees both through the
    // same type.
    clients.push_back(std::make_shared<BackoffClient>(std::move(client), settings.backoff.init,
                                                      settings.backoff.max));
  }
  return SuccessNet(settings.load_balance, settings.bulk_max_size, settings.max_retries,
                    std::move(clients));
}

platform::Status RegisterOutput(Registry& registry) {
  return registry.Register(std::string(kOutputType), &MakeOutput);
}

}  // namespace torva::outputs::ferrow
