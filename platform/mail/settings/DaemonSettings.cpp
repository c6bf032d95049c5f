/*
 * Turns the text of the daemon's settings file into DaemonSettings and answers what holds for one
 * host. ReadSettingsText drives a Reader, which refuses repeats and passes each key to the
 * [daemon] fields or to an entry of the host table. That table is keyed by lower-case name and
 * port, with port 0 for the section that names no port. Once all is read, each host section is
 * checked together with what it inherits, and only then does the caller's object change. The
 * lookups at the end lay a port's section over its host's in the same way, then fill in defaults.
 */
#include <mail/settings/DaemonSettings.h>

#include <mail/MailSettings.h>
#include <posix/AtomicFile.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

namespace mail::settings {

namespace {

// A value of the file, or the words of its key for what it takes.
template <typename T>
using Parsed = posix::Result<T, const char*>;

// The unsigned char matters: std::tolower is undefined for negative values, which a plain char may
// hold for non-ASCII bytes.
std::string Lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Takes the whole text or nothing, with both limits included. "12x" stops short of the end, "+5"
// and " 5" do not start a number for from_chars, and a number too big for 64 bits sets ec. `needs`
// comes back as the error.
Parsed<int64_t> ParseInt(std::string_view v, int64_t low, int64_t high, const char* needs)
{
    int64_t n = 0;
    const char* end = v.data() + v.size();
    auto [ptr, ec] = std::from_chars(v.data(), end, n);
    if (ec != std::errc() || ptr != end || v.empty() || n < low || n > high)
        return needs;
    return n;
}

Parsed<pop3::TlsMode> ParseTls(std::string_view v, const char* needs)
{
    static const std::pair<std::string_view, pop3::TlsMode> kModes[] = {{"auto", pop3::TlsMode::Auto},
                                                                        {"implicit", pop3::TlsMode::Implicit},
                                                                        {"starttls", pop3::TlsMode::StartTls},
                                                                        {"none", pop3::TlsMode::None}};
    // Compared as written, so "StartTLS" is refused.
    for (const auto& [name, mode] : kModes) {
        if (v == name)
            return mode;
    }
    return needs;
}

Parsed<std::string> NonEmpty(std::string_view v, const char* needs)
{
    if (v.empty())
        return needs;
    return std::string(v);
}

// Looks at the first character only; whether the file exists is not asked here.
Parsed<std::string> AbsolutePath(std::string_view v, const char* needs)
{
    if (v.empty() || v[0] != '/')
        return needs;
    return std::string(v);
}

bool IsHexSha256(std::string_view v)
{
    return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// "host NAME|PORT", as ParseSection makes it, into the host table's key.
std::pair<std::string, uint16_t> SectionHost(const std::string& section)
{
    // The last bar splits the key, and "host " takes the first five characters. In "host
    // pop.example.org|995" the bar is at 20, so the name is the 15 characters from 5 and the port
    // starts at 21.
    size_t bar = section.rfind('|');
    // The section was checked when read.
    const int64_t port = ParseInt(std::string_view(section).substr(bar + 1), 0, 65535, "").ValueOr(0);
    return {section.substr(5, bar - 5), static_cast<uint16_t>(port)};
}

// Applies one "key = value" line of [daemon].
LineResult ApplyDaemonKey(DaemonSettings* s, std::string_view key, std::string_view value)
{
    using std::chrono::seconds;
    // On a bad value TRY returns the message before the assignment, so the field keeps what it
    // had. The messages spell out the limits that the kMax constants set, so the two have to
    // change together. Only idle_exit_seconds accepts 0.
    if (key == "autostart")
        s->autostart = TRY(ParseYesNo(value, "autostart needs yes or no"));
    else if (IsKeepKey(key))
        return ApplyKeepKey(&s->keep, key, value);
    else if (key == "timeout_seconds")
        s->timeout = seconds(TRY(ParseInt(value, 1, kMaxTimeoutSeconds, "timeout_seconds needs 1 to 3600")));
    else if (key == "window")
        s->window = static_cast<int>(TRY(ParseInt(value, 1, kMaxWindow, "window needs 1 to 1024")));
    else if (key == "max_checks")
        s->maxChecks = static_cast<int>(TRY(ParseInt(value, 1, kMaxChecks, "max_checks needs 1 to 64")));
    else if (key == "min_rate_bytes")
        s->minRateBytes = TRY(ParseInt(value, 1, kMaxMinRateBytes, "min_rate_bytes needs 1 to 1073741824"));
    else if (key == "sign_in_timeout_seconds")
        s->signInTimeout = seconds(
            TRY(ParseInt(value, 1, kMaxSignInTimeoutSeconds, "sign_in_timeout_seconds needs 1 to 1200")));
    else if (key == "idle_exit_seconds")
        s->idleExit =
            seconds(TRY(ParseInt(value, 0, kMaxIdleExitSeconds, "idle_exit_seconds needs 0 to 604800")));
    else if (key == "mail_reader")  // mailcheck --notify's business (SettingsFile.h)
        s->mailReader = TRY(NonEmpty(value, "mail_reader needs a command"));
    else
        return "unknown key in [daemon]";
    return {};
}

Parsed<pop3::AuthSettings> ParseAuth(std::string_view v, const char* needs)
{
    pop3::AuthSettings auth;
    // These four words must be in lower case; "AUTO" falls through to the mechanism table and is
    // refused there. "oauth2" leaves the mechanism to the sign-in, while "xoauth2" below names
    // one.
    if (v == "auto" || v == "user" || v == "apop" || v == "oauth2") {
        auth.kind = v == "auto"   ? pop3::AuthKind::Auto
                    : v == "user" ? pop3::AuthKind::User
                    : v == "apop" ? pop3::AuthKind::Apop
                                  : pop3::AuthKind::OAuth2;
        return auth;
    }
    // Entries must be in lower case, because the value is lowered before it is compared.
    static const std::string_view kMechanisms[] = {"scram-sha-256-plus",
                                                   "scram-sha-1-plus",
                                                   "scram-sha-256",
                                                   "scram-sha-1",
                                                   "cram-md5",
                                                   "plain",
                                                   "login",
                                                   "xoauth2",
                                                   "oauthbearer"};
    for (std::string_view name : kMechanisms) {
        if (Lower(v) == name) {
            auth.kind = pop3::AuthKind::Mechanism;
            // Stored in upper case, since the sign-in compares mechanism names exactly:
            // "Scram-Sha-1" in the file becomes "SCRAM-SHA-1".
            auth.mechanism = std::string(name);
            std::transform(auth.mechanism.begin(), auth.mechanism.end(), auth.mechanism.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            return auth;
        }
    }
    return needs;
}

bool IsHttpsUrl(std::string_view v)
{
    return v.size() > 8 && v.substr(0, 8) == "https://" &&
           std::none_of(v.begin(), v.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7f; });
}

Parsed<std::string> HttpsUrl(std::string_view v, const char* needs)
{
    if (!IsHttpsUrl(v))
        return needs;
    return std::string(v);
}

LineResult ApplyOAuthKey(OAuthSettings* o, std::string_view key, std::string_view value)
{
    if (key == "oauth_provider") {
        if (value != "google" && value != "microsoft" && value != "custom")
            return "oauth_provider needs google, microsoft or custom";
        o->provider = std::string(value);
        return {};
    }
    // The key selects the field to fill, and null means that it belongs to another group. The
    // groups differ in their check: any text, an https URL, or an absolute path.
    std::string* text = key == "oauth_client_id"       ? &o->clientId
                        : key == "oauth_client_secret" ? &o->clientSecret
                        : key == "oauth_scope"         ? &o->scope
                                                       : nullptr;
    if (text) {
        *text = TRY(NonEmpty(value, "an oauth_ key needs a value"));
        return {};
    }
    std::string* url = key == "oauth_authorization_endpoint" ? &o->authorizationEndpoint
                       : key == "oauth_token_endpoint"       ? &o->tokenEndpoint
                       : key == "oauth_device_endpoint"      ? &o->deviceEndpoint
                                                             : nullptr;
    if (url) {
        *url = TRY(HttpsUrl(value, "an oauth endpoint needs an https URL"));
        return {};
    }
    if (key == "oauth_ca_file") {
        o->caFile = TRY(AbsolutePath(value, "oauth_ca_file needs an absolute path"));
        return {};
    }
    // Also catches a misspelled oauth_ key, since ApplyHostKey sends everything with that prefix
    // here.
    return "unknown key in a [host] section";
}

// What `over` sets replaces the same key of `*base`.
void Inherit(const HostSettings& over, HostSettings* base)
{
    // The OAuth fields are plain strings in which empty means not set. That works because the
    // parsers above refuse empty values, so a section cannot blank out an inherited one.
    auto text = [](const std::string& o, std::string* b) {
        if (!o.empty())
            *b = o;
    };
    InheritKey(over.tls, &base->tls);
    InheritKey(over.caFile, &base->caFile);
    InheritKey(over.pinSha256, &base->pinSha256);
    InheritKey(over.allowPlaintextPassword, &base->allowPlaintextPassword);
    InheritKey(over.auth, &base->auth);
    InheritKeep(over.keep, &base->keep);
    InheritKey(over.passwordCommand, &base->passwordCommand);
    const OAuthSettings& o = over.oauth;
    OAuthSettings* b = &base->oauth;
    // A new OAuth field needs a pair here, a place in ApplyOAuthKey and a test in CheckSignIn's
    // anyOAuth; otherwise it is not inherited or not checked. The first pair is spelled out to
    // give the others their type.
    for (auto [from, to] : {std::pair{&o.provider, &b->provider},
                            {&o.clientId, &b->clientId},
                            {&o.clientSecret, &b->clientSecret},
                            {&o.authorizationEndpoint, &b->authorizationEndpoint},
                            {&o.tokenEndpoint, &b->tokenEndpoint},
                            {&o.deviceEndpoint, &b->deviceEndpoint},
                            {&o.scope, &b->scope},
                            {&o.caFile, &b->caFile}})
        text(*from, to);
}

// A host's sign-in settings as a whole, once its section is read.
LineResult CheckSignIn(const HostSettings& h)
{
    const OAuthSettings& o = h.oauth;
    const bool anyOAuth = !o.provider.empty() || !o.clientId.empty() || !o.clientSecret.empty() ||
                          !o.authorizationEndpoint.empty() || !o.tokenEndpoint.empty() ||
                          !o.deviceEndpoint.empty() || !o.scope.empty() || !o.caFile.empty();
    // A host without an auth key is judged by the default AuthSettings. Stray oauth_ keys are an
    // error rather than ignored, so a forgotten auth = oauth2 shows up at once.
    if (!h.auth.value_or(pop3::AuthSettings()).UsesToken()) {
        if (anyOAuth)
            return "oauth_ keys need auth = oauth2";
        return {};
    }
    if (o.provider.empty() || o.clientId.empty())
        return "auth = oauth2 needs oauth_provider and oauth_client_id";
    // The device endpoint is not required, so a custom provider may leave it out.
    if (o.provider == "custom" &&
        (o.authorizationEndpoint.empty() || o.tokenEndpoint.empty() || o.scope.empty()))
        return "oauth_provider = custom needs the authorization and token endpoints and oauth_scope";
    // For google and microsoft only the endpoints are barred; oauth_scope and oauth_ca_file may
    // still be set.
    if (o.provider != "custom" &&
        (!o.authorizationEndpoint.empty() || !o.tokenEndpoint.empty() || !o.deviceEndpoint.empty()))
        return "oauth endpoints are set only for oauth_provider = custom";
    return {};
}

Parsed<std::string> ParsePin(std::string_view v, const char* needs)
{
    if (!IsHexSha256(v))
        return needs;
    // Either case is accepted in the file, but one spelling is stored.
    return Lower(v);
}

// Applies one "key = value" line of a [host] section.
LineResult ApplyHostKey(HostSettings* h, std::string_view key, std::string_view value)
{
    // Each key is checked by itself here. Rules between keys wait for CheckSignIn, because keys
    // may come in any order and part of them from another section.
    if (key == "auth")
        h->auth = TRY(ParseAuth(value, "auth needs auto, user, apop, oauth2 or a SASL mechanism"));
    else if (key.substr(0, 6) == "oauth_")
        return ApplyOAuthKey(&h->oauth, key, value);
    else if (key == "tls")
        h->tls = TRY(ParseTls(value, "tls needs auto, implicit, starttls or none"));
    else if (key == "ca_file")
        h->caFile = TRY(AbsolutePath(value, "ca_file needs an absolute path"));
    else if (key == "pin_sha256")
        h->pinSha256 = TRY(ParsePin(value, "pin_sha256 needs 64 hex digits"));
    else if (key == "password_command")
        h->passwordCommand = TRY(NonEmpty(value, "password_command needs a command"));
    else if (key == "allow_plaintext_password")
        h->allowPlaintextPassword = TRY(ParseYesNo(value, "allow_plaintext_password needs yes or no"));
    else if (IsKeepKey(key))
        return ApplyKeepKey(&h->keep, key, value);
    else
        return "unknown key in a [host] section";
    return {};
}

// Applies one "key = value" line of `section` ("daemon" or "host NAME|PORT").
LineResult ApplyKey(DaemonSettings* s, const std::string& section, std::string_view key,
                    std::string_view value)
{
    if (section == "daemon")
        return ApplyDaemonKey(s, key, value);
    return ApplyHostKey(&s->hosts[SectionHost(section)], key, value);
}

// Parses "daemon" or "host NAME" (NAME as in a host field) into the
// section key.
Parsed<std::string> ParseSection(std::string_view inner)
{
    // The name is wrapped in std::string because a bare literal would be taken as the error, as
    // "unknown section" is below.
    if (inner == "daemon")
        return std::string("daemon");
    // The grammar trims the name's ends; blanks after "host" stay.
    std::string_view field = inner.substr(std::min<size_t>(5, inner.size()));
    // With nothing but blanks, find_first_not_of gives npos; the min turns that into the whole
    // length, as remove_prefix must not go past the end.
    field.remove_prefix(std::min(field.find_first_not_of(" \t"), field.size()));
    auto parsed = ParseHostField(field);
    // The prefix is tested only now, so the steps above must cope with any text: "hos" gives an
    // empty field and is refused here.
    if (inner.substr(0, 5) != "host " || !parsed)
        return "unknown section";
    // Only the repeat check sees this key; the host table gets SectionHost's.
    std::string key = "host ";
    // The lowered name makes two spellings of one host the same key, so the second counts as a
    // repeat. A name without a port ends in "|0". SectionHost takes this string apart again, so
    // the form must stay the same in both.
    key.append(Lower(parsed.Value().host));
    key.append("|");
    key.append(std::to_string(parsed.Value().port));
    return key;
}

// Takes each section and key into the settings, refusing repeats.
class Reader final : public SettingsVisitor {
public:
    // Keeps the pointer without owning it: the settings must outlive the reader.
    explicit Reader(DaemonSettings* settings) : s_(settings) {}
    LineResult Section(int line, std::string_view name) override
    {
        section_ = TRY(ParseSection(name));
        // The bracket keeps sections apart from keys in the one set: "[daemon" is a section,
        // "daemon/window" a key in it.
        if (!seen_.insert("[" + section_).second)
            return "section repeated";
        sectionLines_[section_] = line;
        return {};
    }
    LineResult Key(std::string_view key, std::string_view value) override
    {
        // Repeats are counted per section, so tls may stand in two host sections but not twice in
        // one. section_ is the last header read, so Section has to run before the first key.
        if (!seen_.insert(section_ + "/" + std::string(key)).second)
            return "key repeated";
        return ApplyKey(s_, section_, key, value);
    }
    const std::map<std::string, int>& SectionLines() const { return sectionLines_; }

private:
    DaemonSettings* s_;
    std::string section_;
    std::set<std::string> seen_;
    std::map<std::string, int> sectionLines_;  // section key -> line of its header
};

}  // namespace

posix::Result<void, SettingsError> ParseDaemonSettings(std::string_view text, DaemonSettings* settings)
{
    // Filled on the side, so a failure anywhere leaves the caller's settings as they were.
    DaemonSettings s;
    Reader reader(&s);
    TRY(ReadSettingsText(text, reader));
    // Runs after the whole text is read, since a host's own section may come after the one for its
    // port. The map is sorted by key, so with several bad sections the first by name is reported,
    // not the first in the file.
    for (const auto& [name, line] : reader.SectionLines()) {
        if (name == "daemon")
            continue;
        // A port's section is checked with what it takes from its host's.
        auto [host, port] = SectionHost(name);
        HostSettings effective;
        // For a section without a port this finds the section itself. For one with a port it is
        // the base: if the host's section sets auth = oauth2 with its provider and client id, the
        // port's section need not repeat them.
        if (auto it = s.hosts.find({host, 0}); it != s.hosts.end())
            effective = it->second;
        if (port != 0)
            Inherit(s.hosts.at({host, port}), &effective);
        // The error points at the section's header, as the fault may lie in a combination of keys,
        // or in a missing one.
        if (LineResult checked = CheckSignIn(effective); !checked)
            return SettingsError{line, checked.Failure()};
    }
    *settings = std::move(s);
    return {};
}

posix::Result<void, SettingsError> LoadDaemonSettings(DaemonSettings* settings)
{
    auto text = ReadDaemonSettingsFile();
    if (!text)
        return SettingsError{0, text.Failure().why};
    return ParseDaemonSettings(text.Value(), settings);
}

posix::Result<pop3::ServerSettings, HostFieldError> MakeServerSettings(std::string_view hostField,
                                                                       const DaemonSettings& settings)
{
    HostAndPort field = TRY(ParseHostField(hostField));
    pop3::ServerSettings s;
    s.host = std::move(field.host);
    s.port = field.port;
    // The port sets the default: none gives Auto, 995 Implicit, and any other, such as 110,
    // StartTls. A tls key for the host replaces it below.
    s.tls = s.port == 0     ? pop3::TlsMode::Auto
            : s.port == 995 ? pop3::TlsMode::Implicit
                            : pop3::TlsMode::StartTls;
    const HostSettings h = TRY(EffectiveHostSettings(hostField, settings));
    // An unset key falls back to the value already in `s`, so the port's TLS mode and the defaults
    // of ServerSettings survive.
    s.tls = h.tls.value_or(s.tls);
    s.caFile = h.caFile.value_or(s.caFile);
    s.pinSha256 = h.pinSha256.value_or(s.pinSha256);
    s.allowPlaintextPassword = h.allowPlaintextPassword.value_or(s.allowPlaintextPassword);
    s.auth = h.auth.value_or(s.auth);
    // The timeout comes from [daemon] alone; host sections have no key for it.
    s.timeout = settings.timeout;
    return s;
}

posix::Result<HostSettings, HostFieldError> EffectiveHostSettings(std::string_view hostField,
                                                                  const DaemonSettings& settings)
{
    const HostAndPort field = TRY(ParseHostField(hostField));
    // The table's names are in lower case, so the lookup must be too. MakeServerSettings keeps the
    // host as it was written.
    const std::string name = Lower(field.host);
    HostSettings host;
    if (auto it = settings.hosts.find({name, 0}); it != settings.hosts.end())
        host = it->second;
    // A port's section counts only when the field names that port. A field without one gets the
    // host's section alone, even if there is another section for 995.
    if (field.port != 0)
        if (auto it = settings.hosts.find({name, field.port}); it != settings.hosts.end())
            Inherit(it->second, &host);
    return host;
}

// Returns plain rules rather than a Result, so a field that does not parse is treated like a host
// without settings.
KeepRules KeepRulesFor(std::string_view hostField, const DaemonSettings& settings)
{
    // A bad field: the daemon's stand.
    const HostSettings h = EffectiveHostSettings(hostField, settings).ValueOr(HostSettings());
    return ResolveKeep(h.keep, settings.keep);
}

}  // namespace mail::settings
