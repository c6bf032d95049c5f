/*
 * Picks one way to sign in to a POP3 server and carries it out on an open session. SignIn turns
 * the session and the capabilities into an offer, ChooseSignIn makes a plan from it without
 * sending anything, and SignInAs hands the plan to USER/PASS, APOP, SASL or OAuth. The SASL path
 * can end on another mechanism than planned; it records that in the SignedIn it shares with
 * SignIn, which puts the note in front of the failure's detail if the sign-in fails after all.
 */
#include "SignIn.h"
#include "TokenSource.h"

#include "GsaslClient.h"
#include "OAuthSasl.h"

#include <algorithm>

namespace mail::pop3 {

namespace {

// The match is exact, case included, so callers pass names in upper case, as they are spelled
// throughout this file.
bool Offers(const Capabilities& caps, const std::string& mechanism)
{
    return std::find(caps.sasl.begin(), caps.sasl.end(), mechanism) != caps.sasl.end();
}

bool IsOAuth(const std::string& mechanism)
{
    return mechanism == "XOAUTH2" || mechanism == "OAUTHBEARER";
}

// Mechanisms that put the password or token on the wire as it is.
bool IsReadable(const std::string& mechanism)
{
    return mechanism == "PLAIN" || mechanism == "LOGIN" || IsOAuth(mechanism);
}

// The size test wants a name in front of the suffix, so cutting five characters off in SaslSignIn
// leaves something. "SCRAM-SHA-1-PLUS" has 16 characters and is compared from position 11.
bool IsPlus(const std::string& mechanism)
{
    return mechanism.size() > 5 && mechanism.compare(mechanism.size() - 5, 5, "-PLUS") == 0;
}

using Choice = posix::Result<SignInPlan, Failure>;

Choice Plan(SignInWay way, std::string mechanism)
{
    return SignInPlan{way, std::move(mechanism)};
}

// The server's text stays empty: these refusals are decided here, before any sign-in command goes
// out.
Choice Refuse(FetchStatus status, std::string detail)
{
    return Failure{status, {}, std::move(detail)};
}

Choice ChooseAuto(const SignInOffer& offer)
{
    const Capabilities& caps = offer.caps;
    // The order is the ranking, and the first usable name wins. With SCRAM-SHA-1-PLUS, SCRAM-SHA-1
    // and PLAIN offered but no channel binding, the -PLUS name is passed over and SCRAM-SHA-1 is
    // taken.
    for (const char* name :
         {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-1", "CRAM-MD5"}) {
        std::string mechanism = name;
        if (Offers(caps, mechanism) && (!IsPlus(mechanism) || offer.binding) && GsaslSupports(mechanism))
            return Plan(SignInWay::Sasl, mechanism);
    }
    if (offer.apop)
        return Plan(SignInWay::Apop, "APOP");
    const bool readableOk = offer.secure || offer.allowPlaintext;
    // Tells the two failures at the end apart: something readable was there but may not be used,
    // or nothing usable was there at all.
    bool readableOffered = false;
    for (const char* name : {"PLAIN", "LOGIN"}) {
        if (!Offers(caps, name) || !GsaslSupports(name))
            continue;
        // Set only after both tests above, so a mechanism that we could not run anyway is not
        // reported as refused for lack of TLS.
        readableOffered = true;
        if (readableOk)
            return Plan(SignInWay::Sasl, name);
    }
    // USER/PASS as the last resort, unless a SASL line leaves it out.
    if (caps.user || !caps.answered || caps.sasl.empty()) {
        // An unanswered CAPA, or one without SASL names, says nothing against USER, so it still
        // counts as offered here.
        if (readableOk)
            return Plan(SignInWay::User, "USER");
        readableOffered = true;
    }
    // Reaching this with the flag set means readableOk was false, since each readable way returns
    // at once otherwise.
    if (readableOffered)
        return Refuse(FetchStatus::PlaintextRefused, "only readable sign-ins offered, and no TLS");
    return Refuse(FetchStatus::SignInUnsupported, "the server offers no sign-in that we know");
}

Choice ChooseMechanism(const std::string& mechanism, const SignInOffer& offer)
{
    // Without an answer to CAPA there is no list to hold the setting against, so the mechanism
    // goes on to the other tests.
    if (offer.caps.answered && !Offers(offer.caps, mechanism))
        return Refuse(FetchStatus::SignInUnsupported, "the server does not offer the chosen mechanism");
    if (IsReadable(mechanism) && !offer.secure && !offer.allowPlaintext)
        return Refuse(FetchStatus::PlaintextRefused, "the chosen mechanism is readable, and no TLS");
    // Must come before the GsaslSupports test: OAuthSaslClient speaks these two, so what the GSASL
    // library supports does not matter. It comes after the TLS test because a token is as readable
    // as a password.
    if (IsOAuth(mechanism))
        return Plan(SignInWay::OAuth, mechanism);
    if (IsPlus(mechanism) && !offer.binding)
        return Refuse(FetchStatus::SignInUnsupported, "no TLS channel binding for the chosen mechanism");
    if (!GsaslSupports(mechanism))
        return Refuse(FetchStatus::SignInUnsupported, "the chosen mechanism is not supported here");
    return Plan(SignInWay::Sasl, mechanism);
}

}  // namespace

// An explicit setting is either planned or refused; only Auto looks for alternatives, and it never
// picks OAuth.
Choice ChooseSignIn(const AuthSettings& auth, const SignInOffer& offer)
{
    const bool readableOk = offer.secure || offer.allowPlaintext;
    switch (auth.kind) {
    case AuthKind::Auto: return ChooseAuto(offer);
    case AuthKind::User:
        if (!readableOk)
            return Refuse(FetchStatus::PlaintextRefused, "USER/PASS without TLS");
        return Plan(SignInWay::User, "USER");
    case AuthKind::Apop:
        if (!offer.apop)
            return Refuse(FetchStatus::SignInUnsupported, "the greeting has no APOP timestamp");
        return Plan(SignInWay::Apop, "APOP");
    case AuthKind::Mechanism: return ChooseMechanism(auth.mechanism, offer);
    case AuthKind::OAuth2:
        // OAUTHBEARER wins when both are listed. ChooseMechanism then still applies the TLS rule
        // to the token.
        for (const char* name : {"OAUTHBEARER", "XOAUTH2"})
            if (Offers(offer.caps, name))
                return ChooseMechanism(name, offer);
        // An RFC 1939 server without CAPA may still know Google's mechanism.
        if (!offer.caps.answered)
            return ChooseMechanism("XOAUTH2", offer);
        return Refuse(FetchStatus::SignInUnsupported, "the server offers no OAuth 2.0 mechanism");
    }
    return Refuse(FetchStatus::SignInUnsupported, "unknown sign-in setting");
}

namespace {

Outcome SaslAttempt(Pop3Session& session, const std::string& mechanism, const Credentials& credentials,
                    const ChannelBinding& binding, bool* refusedEarly)
{
    *refusedEarly = false;
    // Each attempt gets its own client, built for one mechanism and one binding. If it cannot be
    // created, the flag stays false, so this does not count as an early refusal.
    std::unique_ptr<GsaslClient> client =
        TRY(GsaslClient::Create(mechanism, credentials.user, credentials.password, binding));
    return session.Authenticate(*client, refusedEarly);
}

const char* BindingName(ChannelBindingType type)
{
    return type == ChannelBindingType::TlsExporter ? "tls-exporter" : "tls-unique";
}

// A -PLUS mechanism refused before any proof went out broke at its channel
// binding, not at the password; so did Cyrus's refusal of tls-exporter,
// which comes with the proof: it takes only tls-unique, also under TLS 1.3,
// and checks the binding with the proof ("-ERR [AUTH] ... bad protocol").
// So a refusal over tls-exporter, early or late, is tried once more over
// tls-unique: a wrong password costs two attempts there. Only an early
// refusal, on both bindings, falls back to the mechanism without -PLUS,
// once; any other refusal is the server's verdict. Falling back gives a man
// in the middle nothing he lacks already: he could strip -PLUS from CAPA,
// and the certificate is checked either way.
Outcome SaslSignIn(Pop3Session& session, SignedIn* signedIn, const Capabilities& caps,
                   const Credentials& credentials)
{
    const std::string mechanism = signedIn->mechanism;
    ChannelBinding binding = session.Binding();
    bool early = false;
    Outcome outcome = SaslAttempt(session, mechanism, credentials, binding, &early);
    const bool exporter = binding.type == ChannelBindingType::TlsExporter;
    // Ends here on success, without -PLUS, or on a late refusal over tls-unique, which is a
    // verdict on the password.
    if (outcome || !IsPlus(mechanism) || (!early && !exporter))
        return outcome;
    std::string& note = signedIn->note;
    // Written before the next attempt overwrites `outcome` and the server's words with it.
    note = mechanism + " over " + BindingName(binding.type) +
           (early ? " refused before the password's verdict (\"" : " refused with the proof (\"") +
           outcome.Failure().serverText + "\")";
    if (exporter) {
        binding = session.UniqueBinding();
        if (binding.type == ChannelBindingType::TlsUnique) {
            bool uniqueEarly = false;
            outcome = SaslAttempt(session, mechanism, credentials, binding, &uniqueEarly);
            note += outcome ? "; signed in over tls-unique" : "; refused over tls-unique too";
            // Both refusals must be early to go on. Early over tls-exporter but late over
            // tls-unique means that the proof was judged, so the second outcome stands.
            if (outcome || !early || !uniqueEarly)
                return outcome;
        } else if (!early) {
            return outcome;
        }
    }
    const std::string plain = mechanism.substr(0, mechanism.size() - 5);
    // The shorter name must pass the same tests as a planned one: "SCRAM-SHA-256-PLUS" becomes
    // "SCRAM-SHA-256", which the server must list if it answered CAPA.
    if ((caps.answered && !Offers(caps, plain)) || !GsaslSupports(plain))
        return outcome;
    note += "; falling back to " + plain;
    // Set before the attempt, so that SignIn reports the mechanism really used.
    signedIn->mechanism = plain;
    return SaslAttempt(session, plain, credentials, ChannelBinding{}, &early);
}

Outcome OAuthSignIn(Pop3Session& session, const std::string& mechanism, const ServerSettings& server,
                    const Credentials& credentials)
{
    if (!credentials.tokens)
        return Failure{FetchStatus::SignInNeeded, {}, "no access token for this host"};
    const auto kind =
        mechanism == "XOAUTH2" ? OAuthSaslClient::Kind::XOAuth2 : OAuthSaslClient::Kind::OAuthBearer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The first pass takes the token at hand; the second passes true to ask for a fresh one.
        TokenResult token = credentials.tokens->AccessToken(attempt > 0);
        if (token.status != FetchStatus::Ok)
            return Failure{token.status, {}, token.detail};
        OAuthSaslClient client(kind, credentials.user, std::move(token.accessToken), server.host,
                               server.port);
        Outcome outcome = session.Authenticate(client);
        // Only WrongPassword is looked at further. It leaves this function as SignInFailed, since
        // no password was involved; other failures pass through unchanged.
        if (outcome || outcome.Failure().status != FetchStatus::WrongPassword)
            return outcome;
        // Only a token that the server called invalid is worth replacing;
        // another refusal (scope, account) stays one with a new token too.
        if (client.Verdict() != TokenVerdict::Refused || attempt > 0)
            return Failure{FetchStatus::SignInFailed, outcome.Failure().serverText,
                           "the server refused the access token"};
    }
    return Failure{FetchStatus::SignInFailed, {}, "the server refused the access token"};
}

Outcome SignInAs(Pop3Session& session, const SignInPlan& plan, const ServerSettings& server,
                 const Credentials& credentials, const Capabilities& caps, SignedIn* signedIn)
{
    switch (plan.way) {
    case SignInWay::User:
        if (caps.pipelining)
            return session.UserPass(credentials.user, credentials.password);
        // A refused USER returns here, before the password is sent.
        TRY(session.User(credentials.user));
        return session.Pass(credentials.password);
    case SignInWay::Apop: return session.Apop(credentials.user, credentials.password);
    case SignInWay::Sasl: return SaslSignIn(session, signedIn, caps, credentials);
    case SignInWay::OAuth: return OAuthSignIn(session, plan.mechanism, server, credentials);
    }
    return Failure{FetchStatus::SignInUnsupported, {}, "unknown sign-in"};
}

}  // namespace

posix::Result<SignedIn, Failure> SignIn(Pop3Session& session, const ServerSettings& server,
                                        const Credentials& credentials, const Capabilities& caps)
{
    // UTF8 belongs before the sign-in, as the user name and password may hold non-ASCII
    // characters. If it fails, no sign-in is tried.
    if (caps.utf8)
        TRY(session.Utf8());
    // Filled by position: apop, secure, binding, allowPlaintext. All four are bools, so a swapped
    // pair would still compile.
    SignInOffer offer{caps, !session.ApopTimestamp().empty(), session.Secure(),
                      session.Binding().type != ChannelBindingType::None, server.allowPlaintextPassword};
    const SignInPlan plan = TRY(ChooseSignIn(server.auth, offer));
    // Starts with the planned name, which SaslSignIn reads from here and may replace.
    SignedIn signedIn{plan.mechanism, {}};
    if (Outcome done = SignInAs(session, plan, server, credentials, caps, &signedIn); !done) {
        Failure failure = done.TakeFailure();
        if (!signedIn.note.empty())
            failure.detail = signedIn.note + (failure.detail.empty() ? "" : ": ") + failure.detail;
        return failure;
    }
    return signedIn;
}

}  // namespace mail::pop3
