#include "DeviceSignIn.h"

#include <cstdio>
#include <string>

mail_check_options DeviceSignInOptions()
{
    mail_check_options options;
    options.device_sign_in = true;
    return options;
}

mail_progress_hook DeviceCodePrinter()
{
    return [shown = std::string()](const mail_check_progress& progress) mutable {
        if (progress.state != B_MAIL_CHECK_SIGN_IN_DEVICE || shown == progress.sign_in_code)
            return;
        shown = progress.sign_in_code;
        // The code and URL come from the provider: printed as data, never as a format.
        std::printf("To sign in, visit %s and enter the code %s\n", progress.sign_in_url,
                    progress.sign_in_code);
        std::fflush(stdout);
    };
}
