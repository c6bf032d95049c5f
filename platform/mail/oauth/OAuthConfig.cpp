#include "OAuthConfig.h"

#include <cerrno>

namespace mail::oauth {

posix::Result<Endpoints> ProviderPreset(std::string_view name)
{
    if (name == "google")
        return Endpoints{"https://accounts.google.com/o/oauth2/v2/auth",
                         "https://oauth2.googleapis.com/token", "https://oauth2.googleapis.com/device/code",
                         "https://mail.google.com/", "access_type=offline&prompt=consent"};
    if (name == "microsoft") {
        // "common" takes work, school and personal accounts alike;
        // offline_access is what brings the refresh token.
        const std::string base = "https://login.microsoftonline.com/common/oauth2/v2.0/";
        return Endpoints{base + "authorize", base + "token", base + "devicecode",
                         "https://outlook.office.com/POP.AccessAsUser.All offline_access", ""};
    }
    return posix::Error(EINVAL, "no such OAuth provider");
}

}  // namespace mail::oauth
