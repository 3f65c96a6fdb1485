// Registered domains by the Public Suffix List (its ICANN and its private sections), as the
// system's libpsl ships it: the newest of the library's built-in list and the list file of the
// system's publicsuffix package.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace torva::processors::registered_domain {

// Whether the list could be loaded; RegisteredDomain fails for every name when it could not.
platform::Status PublicSuffixListStatus();

// The public suffix of `host` plus the one label before it ("www.example.co.uk" ->
// "example.co.uk"). The text is taken as it is: no trimming, no case folding. A host that begins
// or ends with a dot or holds an empty label fails with `empty label in domain "<host>"`; one that
// is itself a public suffix fails with `domain "<host>" is a public suffix`.
platform::Result<std::string> RegisteredDomain(std::string_view host);

}  // namespace torva::processors::registered_domain
