#include "HostConfig.h"

namespace mail::oauth {

bool MakeOAuthConfig(const OAuthSettings& settings, OAuthConfig* config, std::string* error)
{
    OAuthConfig made;
    if (settings.provider == "custom") {
        made.endpoints = Endpoints{settings.authorizationEndpoint, settings.tokenEndpoint,
                                   settings.deviceEndpoint, settings.scope, ""};
    } else if (!ProviderPreset(settings.provider, &made.endpoints)) {
        *error = "no such OAuth provider";
        return false;
    }
    if (!settings.scope.empty())
        made.endpoints.scope = settings.scope;
    if (settings.clientId.empty() || made.endpoints.authorization.empty() || made.endpoints.token.empty() ||
        made.endpoints.scope.empty()) {
        *error = "the OAuth client is incomplete";
        return false;
    }
    made.clientId = settings.clientId;
    made.clientSecret = settings.clientSecret;
    made.caFile = settings.caFile;
    *config = std::move(made);
    return true;
}

}  // namespace mail::oauth
