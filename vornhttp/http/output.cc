/*
 * Hands a registry the factory that turns a configuration section into a group of clients,
 * checking the settings before the first client is built.
 */
#include "vornhttp/http/output.h"

#include "vornhttp/http/client.h"
#include "vornhttp/http/settings.h"

namespace vornhttp::http {

platform::Result<torva::outputs::Group> MakeOutput(
    torva::outputs::IndexManager*, const torva::Info& info,
    std::shared_ptr<torva::outputs::Observer> observer, const torva::cfg::Config& section) {
  SKARVEL_ASSIGN_OR_RETURN(Settings settings, Settings::FromConfig(section));
  std::vector<std::shared_ptr<torva::outputs::NetworkClient>> clients;
  std::shared_ptr<SendPacer> pacer = Client::NewPacer();
  for (int i = 0; i < Settings::kWorkers; ++i) {
    // One client that cannot be created fails the whole output; those already in the vector are
    // released on return.
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Client> c,
                             Client::Create(settings, info, observer, pacer));
    clients.push_back(std::move(c));
  }
  // Verify has already made sure that batch_size is at least 1.
  return torva::outputs::SuccessNet(true, static_cast<int>(settings.batch_size), kRetry,
                                    std::move(clients));
}

platform::Status RegisterOutput(torva::outputs::Registry& registry) {
  return registry.Register(kOutputType, &MakeOutput);
}

}  // namespace vornhttp::http
