#pragma once
// A host's OAuth client as the daemon settings describe it, made into what
// the sign-in flows need: the provider's preset (or the custom endpoints),
// the user's client ID and secret, and the scope.

#include "OAuthConfig.h"

#include <mail/daemon/DaemonSettings.h>

namespace mail::oauth {

// False, with *error set, when the settings name no usable provider (the
// settings parser refuses such a file; this is the second line of defence).
[[nodiscard]] bool MakeOAuthConfig(const OAuthSettings& settings, OAuthConfig* config, std::string* error);

}  // namespace mail::oauth
