#pragma once
// Who signs in to a mailbox: the user, the password, and where OAuth 2.0
// tokens come from.

#include <mail/Secret.h>

#include <string>

namespace mail::pop3 {

class TokenSource;

struct Credentials {
    std::string user;
    Secret password;  // never logged, never in an error text
    // Hands out access tokens when the host signs in with OAuth 2.0; not
    // owned, and must outlive the fetch.
    TokenSource* tokens = nullptr;
};

}  // namespace mail::pop3
