/*
 * Holds the built-in endpoint sets, chosen by exact, case-sensitive name; each match overwrites
 * the whole Endpoints, including its scope and extra parameters.
 */
#include "OAuthConfig.h"

namespace mail::oauth {

bool ProviderPreset(std::string_view name, Endpoints* endpoints)
{
    if (name == "google") {
        *endpoints =
            Endpoints{"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
                      "https://oauth2.googleapis.com/device/code", "https://mail.google.com/",
                      "access_type=offline&prompt=consent"};
        return true;
    }
    if (name == "microsoft") {
        // "common" takes work, school and personal accounts alike;
        // offline_access is what brings the refresh token.
        const std::string base = "https://login.microsoftonline.com/common/oauth2/v2.0/";
        *endpoints = Endpoints{base + "authorize", base + "token", base + "devicecode",
                               "https://outlook.office.com/POP.AccessAsUser.All offline_access", ""};
        return true;
    }
    // `*endpoints` is left untouched here, so a caller must check the result before using it.
    // "custom" ends up here too, as it has no preset.
    return false;
}

}  // namespace mail::oauth
