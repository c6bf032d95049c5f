#pragma once
// Signing in to a POP3 server: choosing how (the host's `auth` setting and
// what the server offers), then doing it on the session.
//
// Auto takes the strongest way the server offers, in this order:
//   SCRAM-SHA-256-PLUS, SCRAM-SHA-1-PLUS   (bound to our TLS session)
//   SCRAM-SHA-256, SCRAM-SHA-1, CRAM-MD5  (the password never goes out)
//   APOP                                   (the greeting has a timestamp)
//   PLAIN, LOGIN, USER/PASS                (readable: only under TLS, or
//                                           where plaintext is allowed)
// Exactly one way is tried: a refused password is reported, never retried
// with a weaker mechanism. Only a -PLUS mechanism refused before any proof
// went out (its channel binding, not the password) is tried again: with
// tls-unique where tls-exporter was refused, then without -PLUS, once each.
// SASL mechanisms come from CAPA's SASL line only (a server may list USER
// although it refuses PASS).

#include "Pop3Session.h"
#include "Credentials.h"
#include "ServerSettings.h"

#include <string>

namespace mail::pop3 {

enum class SignInWay { User, Apop, Sasl, OAuth };

struct SignInPlan {
    SignInWay way = SignInWay::User;
    std::string mechanism;  // the SASL name for Sasl and OAuth; "APOP", "USER" for the others
};

struct SignInOffer {
    Capabilities caps;
    bool apop = false;     // the greeting carries a timestamp
    bool secure = false;   // the session runs over TLS
    bool binding = false;  // a TLS channel binding is available
    bool allowPlaintext = false;
};

// Pure: decides from the setting and the offer, sends nothing. Fails with
// PlaintextRefused or SignInUnsupported, and our words for why.
posix::Result<SignInPlan, Failure> ChooseSignIn(const AuthSettings& auth, const SignInOffer& offer);

struct SignedIn {
    std::string mechanism;  // what was used ("SCRAM-SHA-256", "APOP", "USER")
    std::string note;       // why it is not the chosen one, for the log; empty when it is
};

// UTF8 where offered, then the chosen sign-in. An OAuth token that the
// server refuses is replaced once through credentials.tokens and tried again
// in the same session; a second refusal is SignInFailed. Where the server
// pipelines, USER and PASS go out in one flight; nothing of the transaction
// state joins it (the caller waits for the sign-in's verdict).
posix::Result<SignedIn, Failure> SignIn(Pop3Session& session, const ServerSettings& server,
                                        const Credentials& credentials, const Capabilities& caps);

}  // namespace mail::pop3
