#pragma once
// mailcheck --device: a host that signs in with OAuth 2.0 and has no token
// yet gets it through the device grant (RFC 8628) instead of a browser on
// this machine; the code and the URL to enter it at are printed while the
// check waits for the user.

#include <mail/MailKit.h>

// The options of such a check.
mail_check_options DeviceSignInOptions();

// A progress hook that prints each code, once, on standard output:
// "To sign in, visit URL and enter the code CODE".
mail_progress_hook DeviceCodePrinter();
