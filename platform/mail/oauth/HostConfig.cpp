/*
 * Builds the OAuth client from the settings: endpoints come from the named preset or, for
 * "custom", from the settings themselves, then are checked for completeness.
 */
#include "HostConfig.h"

#include <cerrno>

namespace mail::oauth {

posix::Result<OAuthConfig> MakeOAuthConfig(const settings::OAuthSettings& settings)
{
    OAuthConfig made;
    if (settings.provider == "custom") {
        made.endpoints = Endpoints{settings.authorizationEndpoint, settings.tokenEndpoint,
                                   settings.deviceEndpoint, settings.scope, ""};
    } else {
        made.endpoints = TRY(ProviderPreset(settings.provider));
    }
    // A scope in the settings replaces the preset's; an empty one keeps it.
    if (!settings.scope.empty())
        made.endpoints.scope = settings.scope;
    // A missing device endpoint or client secret is no failure.
    if (settings.clientId.empty() || made.endpoints.authorization.empty() || made.endpoints.token.empty() ||
        made.endpoints.scope.empty())
        return posix::Error(EINVAL, "the OAuth client is incomplete");
    made.clientId = settings.clientId;
    made.clientSecret = settings.clientSecret;
    made.caFile = settings.caFile;
    return made;
}

}  // namespace mail::oauth
