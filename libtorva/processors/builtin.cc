/*
 * Fills a processor registry with each built-in processor family by calling the families' own
 * Register functions one after another. Control goes straight down the list: a family that returns
 * an error ends the run at once, and its status goes back to the caller unchanged. The registry
 * passed in is the only shared state, so a caller can fill a local one, as a test does, instead of
 * the global default. Adding a family takes two edits here, its include and its call.
 */
#include "libtorva/processors/builtin.h"

#include "libtorva/processors/actions/actions.h"
#include "libtorva/processors/add_cloud_metadata/add_cloud_metadata.h"
#include "libtorva/processors/add_docker_metadata/add_docker_metadata.h"
#include "libtorva/processors/add_host_metadata/add_host_metadata.h"
#include "libtorva/processors/add_id/add_id.h"
#include "libtorva/processors/add_kubernetes_metadata/add_kubernetes_metadata.h"
#include "libtorva/processors/add_locale/add_locale.h"
#include "libtorva/processors/add_observer_metadata/add_observer_metadata.h"
#include "libtorva/processors/add_process_metadata/add_process_metadata.h"
#include "libtorva/processors/community_id/community_id.h"
#include "libtorva/processors/convert/convert.h"
#include "libtorva/processors/decode_csv_fields/decode_csv_fields.h"
#include "libtorva/processors/dissect/dissect.h"
#include "libtorva/processors/dns/dns.h"
#include "libtorva/processors/extract_array/extract_array.h"
#include "libtorva/processors/fingerprint/fingerprint.h"
#include "libtorva/processors/registered_domain/registered_domain.h"
#include "libtorva/processors/script/script.h"
#include "libtorva/processors/timestamp/timestamp.h"
#include "libtorva/processors/translate_sid/translate_sid.h"
#include "libtorva/processors/urldecode/urldecode.h"

namespace torva::processors {

// A failure part way leaves a partly filled registry: the families before the failing one have
// already run, nothing here takes their entries out again, and the later ones are never tried. If
// dissect fails, for example, actions has been registered but timestamp has not. A caller should
// therefore treat an error as fatal and not retry on the same registry.
platform::Status RegisterBuiltinProcessors(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(actions::Register(registry));
  SKARVEL_RETURN_IF_ERROR(dissect::Register(registry));
  SKARVEL_RETURN_IF_ERROR(timestamp::Register(registry));
  SKARVEL_RETURN_IF_ERROR(convert::Register(registry));
  SKARVEL_RETURN_IF_ERROR(add_cloud_metadata::Register(registry));
  SKARVEL_RETURN_IF_ERROR(add_docker_metadata::Register(registry));
  SKARVEL_RETURN_IF_ERROR(add_host_metadata::Register(registry));
  SKARVEL_RETURN_IF_ERROR(add_id::Register(registry));
  SKARVEL_RETURN_IF_ERROR(add_kubernetes_metadata::Register(registry));
  SKARVEL_RETURN_IF_ERROR(add_locale::Register(registry));
  SKARVEL_RETURN_IF_ERROR(add_observer_metadata::Register(registry));
  SKARVEL_RETURN_IF_ERROR(add_process_metadata::Register(registry));
  SKARVEL_RETURN_IF_ERROR(community_id::Register(registry));
  SKARVEL_RETURN_IF_ERROR(decode_csv_fields::Register(registry));
  SKARVEL_RETURN_IF_ERROR(dns::Register(registry));
  SKARVEL_RETURN_IF_ERROR(extract_array::Register(registry));
  SKARVEL_RETURN_IF_ERROR(fingerprint::Register(registry));
  SKARVEL_RETURN_IF_ERROR(registered_domain::Register(registry));
  SKARVEL_RETURN_IF_ERROR(script::Register(registry));
  SKARVEL_RETURN_IF_ERROR(translate_sid::Register(registry));
  SKARVEL_RETURN_IF_ERROR(urldecode::Register(registry));
  return platform::Status::OK();
}

}  // namespace torva::processors
