#pragma once
// A host's OAuth client as the daemon settings describe it, made into what
// the sign-in flows need: the provider's preset (or the custom endpoints),
// the user's client ID and secret, and the scope.

#include "OAuthConfig.h"

#include <mail/settings/DaemonSettings.h>
#include <posix/Result.h>

namespace mail::oauth {

// Fails, saying why, when the settings name no usable provider (the
// settings parser refuses such a file; this is the second line of defence).
posix::Result<OAuthConfig> MakeOAuthConfig(const settings::OAuthSettings& settings);

}  // namespace mail::oauth
