/*
 * Checks how the daemon's settings text is parsed and how the settings for one server are then
 * looked up. ParseDaemonSettings fills a map keyed by lower-case host and port, where port 0 is
 * the section that names no port. MakeServerSettings and EffectiveHostSettings lay a port's
 * section over its host's, and KeepRulesFor also falls back to the [daemon] section. The refusal
 * tests fix line numbers and exact error texts, so rewording a message means changing them too.
 * One test reads its input from the documentation in the source tree.
 */
#include <mail/settings/DaemonSettings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using mail::pop3::TlsMode;

// Port 0 in a result means that the field named none, which is why "host:0" has to be refused
// rather than read as a port.
TEST(HostField, SplitsHostAndPort)
{
    // "::1" without brackets is taken whole as a host, since its colons cannot be told from a
    // port's; an IPv6 address needs brackets to carry one. After the colon only digits from 1 to
    // 65535 will do, so "+1", "99x", 65536 and an empty port are refused.
    struct Case {
        const char* field;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"pop.example.org", true, "pop.example.org", 0},
        {"pop.example.org:995", true, "pop.example.org", 995},
        {"127.0.0.1:1100", true, "127.0.0.1", 1100},
        {"[::1]:110", true, "::1", 110},
        {"[::1]", true, "::1", 0},
        {"::1", true, "::1", 0},
        {"", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:99x", false, "", 0},
        {"host:+1", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[::1]:", false, "", 0},
        {"bad host", false, "", 0},
        {"a/b", false, "", 0},
    };
    for (const Case& c : cases) {
        auto parsed = mail::ParseHostField(c.field);
        // Stops the test on a mismatch, because Value may be read only from a field that parsed.
        ASSERT_EQ(parsed.Ok(), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(parsed.Value().host, c.host) << c.field;
            EXPECT_EQ(parsed.Value().port, c.port) << c.field;
        }
    }
}

TEST(HostField, PortChoosesTlsUnlessTheHostSectionNamesIt)
{
    // The map is filled by hand, without the parser: one section for the whole host under port 0,
    // and one for port 2995 that sets only tls.
    mail::settings::DaemonSettings settings;
    settings.hosts[{"pinned.example", 0}].tls = TlsMode::StartTls;
    settings.hosts[{"pinned.example", 0}].caFile = "/ca.pem";
    settings.hosts[{"pinned.example", 2995}].tls = TlsMode::Implicit;
    // With no section, 995 means TLS from the start, another given port means STLS, and no port
    // leaves the choice to Auto. A section wins over that: "PINNED.example:995" gets StartTls from
    // the host's section, found despite the capitals, while 2995 gets Implicit from its own.
    struct Case {
        const char* field;
        TlsMode tls;
    } cases[] = {
        {"pop.example:995", TlsMode::Implicit},    {"pop.example:110", TlsMode::StartTls},
        {"pop.example:1995", TlsMode::StartTls},   {"pop.example", TlsMode::Auto},
        {"PINNED.example:995", TlsMode::StartTls}, {"pinned.example:2995", TlsMode::Implicit},
    };
    for (const Case& c : cases) {
        auto server = mail::settings::MakeServerSettings(c.field, settings);
        ASSERT_TRUE(server) << c.field;
        EXPECT_EQ(server.Value().tls, c.tls) << c.field;
    }
    auto server = mail::settings::MakeServerSettings("pinned.example", settings);
    ASSERT_TRUE(server);
    EXPECT_EQ(server.Value().caFile, "/ca.pem");
    // A port's section adds to the host's own: the CA file stays.
    auto port = mail::settings::MakeServerSettings("pinned.example:2995", settings);
    ASSERT_TRUE(port);
    EXPECT_EQ(port.Value().caFile, "/ca.pem");
    EXPECT_EQ(port.Value().tls, TlsMode::Implicit);
}

// The port's section sets tls and a pin, the host's sets the CA file, the plaintext permission and
// another tls. A lookup with :2995 must combine them, with the port's tls winning. A lookup
// without a port must see the host's section alone, because inheritance runs from host to port and
// not back.
TEST(DaemonSettingsFile, APortsSectionInheritsWhatItDoesNotSet)
{
    mail::settings::DaemonSettings s;
    ASSERT_TRUE(mail::settings::ParseDaemonSettings("[host mail.example]\nca_file = /ca.pem\n"
                                                    "allow_plaintext_password = yes\ntls = none\n"
                                                    "[host mail.example:2995]\ntls = implicit\n"
                                                    "pin_sha256 = " +
                                                        std::string(64, 'b') + "\n",
                                                    &s));
    auto port = mail::settings::MakeServerSettings("mail.example:2995", s);
    ASSERT_TRUE(port);
    EXPECT_EQ(port.Value().tls, TlsMode::Implicit);
    EXPECT_EQ(port.Value().caFile, "/ca.pem");
    EXPECT_EQ(port.Value().pinSha256, std::string(64, 'b'));
    EXPECT_TRUE(port.Value().allowPlaintextPassword);
    auto host = mail::settings::MakeServerSettings("mail.example", s);
    ASSERT_TRUE(host);
    EXPECT_EQ(host.Value().tls, TlsMode::None);
    EXPECT_TRUE(host.Value().pinSha256.empty()) << "the port's pin belongs to that port only";
}

// Guards the documentation against drifting from the parser: the examples are cut out of the page
// and parsed as a user would paste them.
TEST(DaemonSettingsFile, TheDocumentedExampleWorksAsPrinted)
{
    // The path is joined at compile time from the source directory macro, so the source tree has
    // to be present where the test runs.
    std::ifstream docs(CORVANE_SOURCE_DIR "/docs/mail-settings.md");
    ASSERT_TRUE(docs) << "docs/mail-settings.md";
    std::stringstream all;
    all << docs.rdbuf();
    std::string text = all.str();
    size_t section = text.find("## mail_daemon.conf");
    ASSERT_NE(section, std::string::npos);
    // The search depends on the page's layout: the heading text, then a fence with no language tag
    // after its backticks. Adding 4 skips the three backticks and the newline. With a fence at 100
    // and its end at 150, the example starts at 104 and is 46 characters long.
    size_t begin = text.find("```\n", section);
    size_t end = text.find("```", begin + 4);
    ASSERT_NE(end, std::string::npos);
    std::string example = text.substr(begin + 4, end - begin - 4);
    mail::settings::DaemonSettings s;
    auto parse = mail::settings::ParseDaemonSettings(example, &s);
    ASSERT_TRUE(parse) << "line " << parse.Failure().line << ": " << parse.Failure().error;
    EXPECT_FALSE(s.hosts.empty());
    // The settings for each OAuth 2.0 provider, as printed.
    size_t oauth = text.find("```\n", text.find("## OAuth 2.0"));
    ASSERT_NE(oauth, std::string::npos);
    // The same cut as above, for the first fenced block under the OAuth heading.
    std::string providers = text.substr(oauth + 4, text.find("```", oauth + 4) - oauth - 4);
    mail::settings::DaemonSettings p;
    parse = mail::settings::ParseDaemonSettings(providers, &p);
    ASSERT_TRUE(parse) << "line " << parse.Failure().line << ": " << parse.Failure().error;
    auto gmail = mail::settings::MakeServerSettings("pop.gmail.com:995", p);
    ASSERT_TRUE(gmail);
    EXPECT_TRUE(gmail.Value().auth.UsesToken());
    // Comments follow the values there; '#' inside a value is the value's.
    ASSERT_TRUE(mail::settings::ParseDaemonSettings("[host x]\nca_file = /ca#1.pem  # ours\n", &s));
    EXPECT_EQ(s.hosts.at({"x", 0}).caFile, "/ca#1.pem");
}

TEST(DaemonSettingsFile, ReadsEveryKey)
{
    // Besides the keys, the text covers spellings that must be normalised: capitals in a host name
    // and in the pin, a line ending in CRLF, and an IPv6 host with its own brackets inside the
    // section's. If the carriage return were kept, "none" would not be recognised.
    std::string text = "# comment\n"
                       "[daemon]\n"
                       "autostart = no\n"
                       "keep_on_server = yes\n"
                       "timeout_seconds = 12\n"
                       "window = 8\n"
                       "max_checks = 3\n"
                       "min_rate_bytes = 4096\n"
                       "idle_exit_seconds = 0\n"
                       "sign_in_timeout_seconds = 90\n"
                       "\n"
                       "[host Pop.Example]\n"
                       "tls = none\r\n"
                       "allow_plaintext_password = yes\n"
                       "ca_file = /etc/ca.pem\n"
                       "pin_sha256 = " +
                       std::string(64, 'A') +
                       "\n"
                       "[host [::1]:995]\n"
                       "tls = implicit\n"
                       "[host 127.0.0.1:2995]\n"
                       "tls = implicit\n";
    mail::settings::DaemonSettings s;
    auto parse = mail::settings::ParseDaemonSettings(text, &s);
    ASSERT_TRUE(parse) << parse.Failure().line << ": " << parse.Failure().error;
    EXPECT_FALSE(s.autostart);
    // The setting is optional, and value_or(false) makes an unset value fail here just like a
    // "no".
    EXPECT_TRUE(s.keep.keepOnServer.value_or(false));
    EXPECT_EQ(s.timeout, std::chrono::seconds(12));
    EXPECT_EQ(s.window, 8);
    EXPECT_EQ(s.maxChecks, 3);
    EXPECT_EQ(s.minRateBytes, 4096);
    // Zero is accepted for idle_exit_seconds, whereas timeout_seconds = 0 is refused in
    // RejectsWhatItDoesNotKnow.
    EXPECT_EQ(s.idleExit, std::chrono::seconds(0));
    EXPECT_EQ(s.signInTimeout, std::chrono::seconds(90));
    // The section was written "Pop.Example" but is stored in lower case. at() throws if the key is
    // absent, so a lost section fails the test instead of adding an empty entry.
    const mail::settings::HostSettings& h = s.hosts.at({"pop.example", 0});
    EXPECT_EQ(s.hosts.at({"::1", 995}).tls, TlsMode::Implicit);
    EXPECT_EQ(s.hosts.at({"127.0.0.1", 2995}).tls, TlsMode::Implicit);
    EXPECT_EQ(h.tls, TlsMode::None);
    EXPECT_EQ(h.allowPlaintextPassword, true);
    EXPECT_EQ(h.caFile, "/etc/ca.pem");
    EXPECT_EQ(h.pinSha256, std::string(64, 'a'));

    mail::settings::DaemonSettings defaults;
    // Empty text is a valid file. keepOnServer must then stay unset rather than false, so that
    // KeepRulesFor can tell silence from an explicit "no" and let keep_days alone mean keep.
    ASSERT_TRUE(mail::settings::ParseDaemonSettings("", &defaults));
    EXPECT_TRUE(defaults.autostart);
    EXPECT_FALSE(defaults.keep.keepOnServer.has_value());
}

// What stays on the server: a host's key over its port's host section's
// over [daemon]; keep_days alone means keep.
TEST(DaemonSettingsFile, WhatStaysOnTheServerIsDecidedPerHost)
{
    // Each section sets only part of the rules, so that each expected value shows which level it
    // came from. [host b:110] changes the days and keeps b's size limit; c:995 has no section and
    // uses [host c]; "other" has none at all and gets [daemon].
    const std::string text = "[daemon]\nskip_larger_than = 10M\nkeep_days = 30\n"
                             "[host a]\nkeep_on_server = no\n"
                             "[host b]\nskip_larger_than = 512k\nskip_duplicates = no\n"
                             "[host b:110]\nkeep_days = 0\nkeep_on_server = yes\n"
                             "[host c]\nskip_larger_than = 1000\n";
    mail::settings::DaemonSettings s;
    auto parse = mail::settings::ParseDaemonSettings(text, &s);
    ASSERT_TRUE(parse) << parse.Failure().line << ": " << parse.Failure().error;
    // Sizes count in powers of 1024: 10M is 10 << 20, or 10485760 bytes, and 512k is 512 << 10, or
    // 524288. For host a the inherited 30 days are still reported, but they do not bring keeping
    // back.
    struct Case {
        const char* host;
        bool keep;
        int days;
        int64_t larger;
        bool duplicates;
    } cases[] = {
        {"a", false, 30, 10 << 20, true},      // keep_on_server = no wins over keep_days
        {"b", true, 30, 512 << 10, false},     // the daemon's keep_days
        {"b:110", true, 0, 512 << 10, false},  // kept for good
        {"c:995", true, 30, 1000, true},      {"other", true, 30, 10 << 20, true},
    };
    for (const Case& c : cases) {
        const mail::settings::KeepRules rules = mail::settings::KeepRulesFor(c.host, s);
        EXPECT_EQ(rules.keepOnServer, c.keep) << c.host;
        EXPECT_EQ(rules.keepDays, c.days) << c.host;
        EXPECT_EQ(rules.skipLargerThan, c.larger) << c.host;
        EXPECT_EQ(rules.skipDuplicates, c.duplicates) << c.host;
    }
    // With no settings at all, the unset option resolves to not keeping mail on the server.
    EXPECT_FALSE(mail::settings::KeepRulesFor("x", mail::settings::DaemonSettings()).keepOnServer);
    // 10485760 is exactly ten times 1048576 and is shown in MiB; 1000 is too small for a larger
    // unit and stays in bytes.
    EXPECT_EQ(mail::settings::SizeText(10 << 20), "10 MiB");
    EXPECT_EQ(mail::settings::SizeText(1000), "1000 bytes");
}

TEST(DaemonSettingsFile, RejectsWhatItDoesNotKnow)
{
    // Lines count from 1, and the number is that of the offending line. Repeated sections are
    // found after normalising, so "x" and "X" clash, as do ports 995 and 0995. A line of more than
    // 5000 characters is refused even when it is only a comment.
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"autostart = no\n", 1},
        {"[daemon]\nautostart = maybe\n", 2},
        {"[daemon]\nautostart = no\nautostart = yes\n", 3},
        {"[daemon]\ncolour = blue\n", 2},
        {"[daemon]\ntimeout_seconds = 0\n", 2},
        {"[daemon]\ntimeout_seconds = 10s\n", 2},
        {"[daemon]\nwindow = 5000\n", 2},
        {"[daemon]\nmax_checks = 0\n", 2},
        {"[daemon]\nmin_rate_bytes = 0\n", 2},
        {"[daemon]\nidle_exit_seconds = -1\n", 2},
        {"[daemon]\nsign_in_timeout_seconds = 1201\n", 2},
        {"[daemon]\nwindow = 8# no blank before the comment\n", 2},
        {"[daemon]\njust words\n", 2},
        {"[mailer]\n", 1},
        {"[host]\n", 1},
        {"[host a b]\n", 1},
        {"[host x]\n[host X]\n", 2},
        {"[host x:995]\n[host x:0995]\n", 2},
        {"[host x:99999]\n", 1},
        {"[host x]\ntls = sometimes\n", 2},
        {"[host x]\nca_file = relative.pem\n", 2},
        {"[host x]\npin_sha256 = abc\n", 2},
        {"[daemon\n", 1},
        {"[daemon]\nkeep_days = 3651\n", 2},
        {"[host x]\nkeep_days = a week\n", 2},
        {"[host x]\nskip_larger_than = 10 MB\n", 2},
        {"[host x]\nskip_larger_than = -1\n", 2},
        {"[host x]\nskip_duplicates = perhaps\n", 2},
        {"[daemon]\n# " + std::string(5000, 'x') + "\n", 2},
    };
    for (const Case& c : cases) {
        mail::settings::DaemonSettings s;
        // A marker set before parsing and looked for again after the refusal, so a parser that
        // replaced the settings before it found the error would be noticed.
        s.window = 99;
        auto parse = mail::settings::ParseDaemonSettings(c.text, &s);
        ASSERT_FALSE(parse) << c.text;
        EXPECT_EQ(parse.Failure().line, c.line) << c.text;
        EXPECT_FALSE(parse.Failure().error.empty());
        EXPECT_EQ(s.window, 99) << "a rejected file leaves the settings alone";
    }
}

TEST(DaemonSettingsFile, TheErrorSaysWhatTheKeyTakes)
{
    // The texts name the key and what it accepts, including both ends of a range, so changing a
    // limit in the parser also changes a row here. A repeated key is an error even when the second
    // value differs; an empty command counts as missing.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[daemon]\nautostart = maybe\n", "autostart needs yes or no"},
        {"[daemon]\nwindow = 0\n", "window needs 1 to 1024"},
        {"[daemon]\nidle_exit_seconds = x\n", "idle_exit_seconds needs 0 to 604800"},
        {"[daemon]\nmail_reader =\n", "mail_reader needs a command"},
        {"[daemon]\nkeep_days = 3651\n", "keep_days needs 0 to 3650"},
        {"[daemon]\nbogus = 1\n", "unknown key in [daemon]"},
        {"[host x]\nskip_larger_than = 10 MB\n",
         "skip_larger_than needs a size such as 10M, 512k or 1000000"},
        {"[host x]\nkeep_on_server = perhaps\n", "keep_on_server needs yes or no"},
        {"[host x]\ntls = sometimes\n", "tls needs auto, implicit, starttls or none"},
        {"[host x]\nca_file = relative.pem\n", "ca_file needs an absolute path"},
        {"[host x]\npin_sha256 = abc\n", "pin_sha256 needs 64 hex digits"},
        {"[host x]\nauth = telepathy\n", "auth needs auto, user, apop, oauth2 or a SASL mechanism"},
        {"[host x]\npassword_command =\n", "password_command needs a command"},
        {"[host x]\nallow_plaintext_password = 2\n", "allow_plaintext_password needs yes or no"},
        {"[host x]\noauth_token_endpoint = http://t\n", "an oauth endpoint needs an https URL"},
        {"[host x]\noauth_ca_file = ca.pem\n", "oauth_ca_file needs an absolute path"},
        {"[host x]\nbogus = 1\n", "unknown key in a [host] section"},
        {"[host x]\ntls = none\ntls = auto\n", "key repeated"},
        {"[host x]\n[host x]\n", "section repeated"},
        {"[mailer]\n", "unknown section"},
        {"key = 1\n", "key outside a section"},
        {"[host a]\noauth_provider = google\noauth_client_id = x\n", "oauth_ keys need auth = oauth2"},
    };
    for (const Case& c : cases) {
        mail::settings::DaemonSettings s;
        auto parse = mail::settings::ParseDaemonSettings(c.text, &s);
        // Failure may be read only after a refusal, so a text that parses ends the test here.
        ASSERT_FALSE(parse) << c.text;
        EXPECT_EQ(parse.Failure().error, c.error) << c.text;
    }
}

}  // namespace

namespace {

TEST(DaemonSettingsFile, ReadsHowEachHostSignsIn)
{
    // The first host puts its sign-in in the section without a port, and its :995 section sets
    // only tls, to show that sign-in settings are inherited too. The custom provider spells out
    // its endpoints and scope, which a preset provider does without.
    std::string text = "[host outlook.office365.com]\n"
                       "auth = oauth2\n"
                       "oauth_provider = microsoft\n"
                       "oauth_client_id = 0f1e2d3c-aaaa-bbbb-cccc-111122223333\n"
                       "[host outlook.office365.com:995]\n"
                       "tls = implicit\n"
                       "[host corp.example:995]\n"
                       "auth = SCRAM-SHA-256-PLUS\n"
                       "[host id.example]\n"
                       "auth = oauthbearer\n"
                       "oauth_provider = custom\n"
                       "oauth_client_id = corvane\n"
                       "oauth_client_secret = s3cret\n"
                       "oauth_authorization_endpoint = https://id.example/authorize\n"
                       "oauth_token_endpoint = https://id.example/token\n"
                       "oauth_scope = pop offline_access\n"
                       "oauth_ca_file = /etc/id-ca.pem\n";
    mail::settings::DaemonSettings s;
    auto parse = mail::settings::ParseDaemonSettings(text, &s);
    ASSERT_TRUE(parse) << parse.Failure().line << ": " << parse.Failure().error;
    auto outlook = mail::settings::MakeServerSettings("outlook.office365.com", s);
    ASSERT_TRUE(outlook);
    EXPECT_EQ(outlook.Value().auth.kind, mail::pop3::AuthKind::OAuth2);
    // EffectiveHostSettings returns the merged section itself, through which the provider and
    // client fields can be checked; MakeServerSettings is used above for the kind of sign-in
    // alone.
    auto outlookPortRead = mail::settings::EffectiveHostSettings("outlook.office365.com:995", s);
    ASSERT_TRUE(outlookPortRead);
    // The reference points into the result, so that result is kept in a named variable for as long
    // as the reference is used.
    const mail::settings::HostSettings& outlookPort = outlookPortRead.Value();
    ASSERT_TRUE(outlookPort.auth.has_value()) << "a port's section takes its host's sign-in";
    EXPECT_EQ(outlookPort.auth->kind, mail::pop3::AuthKind::OAuth2);
    EXPECT_EQ(outlookPort.oauth.provider, "microsoft");
    auto corp = mail::settings::MakeServerSettings("corp.example:995", s);
    ASSERT_TRUE(corp);
    EXPECT_EQ(corp.Value().auth.kind, mail::pop3::AuthKind::Mechanism);
    EXPECT_EQ(corp.Value().auth.mechanism, "SCRAM-SHA-256-PLUS");
    auto idRead = mail::settings::EffectiveHostSettings("id.example", s);
    ASSERT_TRUE(idRead);
    const mail::settings::HostSettings& id = idRead.Value();
    ASSERT_TRUE(id.auth.has_value());
    // Written in lower case in the file and stored in upper case. Naming this mechanism also
    // permits the oauth_ keys, just as auth = oauth2 does.
    EXPECT_EQ(id.auth->mechanism, "OAUTHBEARER");
    EXPECT_EQ(id.oauth.tokenEndpoint, "https://id.example/token");
    EXPECT_EQ(id.oauth.clientSecret, "s3cret");
    EXPECT_EQ(id.oauth.scope, "pop offline_access");
}

TEST(DaemonSettingsFile, RefusesIncompleteOrStraySignInSettings)
{
    struct Case {
        const char* text;
        int line;
    };
    // A preset provider needs a client ID and refuses an endpoint of one's own; a custom one needs
    // both endpoints.
    const Case cases[] = {
        {"[host a]\nauth = kerberos\n", 2},
        {"[host a]\nauth = oauth2\noauth_provider = google\n", 1},        // no client ID
        {"[daemon]\n[host a]\nauth = oauth2\noauth_client_id = x\n", 2},  // no provider
        {"[host a]\noauth_provider = google\noauth_client_id = x\n", 1},  // auth is not oauth2
        {"[host a]\nauth = oauth2\noauth_provider = yahoo\n", 3},
        {"[host a]\nauth = oauth2\noauth_provider = custom\noauth_client_id = x\n"
         "oauth_token_endpoint = https://t\n",
         1},  // no authorization endpoint
        {"[host a]\nauth = oauth2\noauth_provider = custom\noauth_client_id = x\n"
         "oauth_token_endpoint = http://t/token\n",
         5},  // not https
        {"[host a]\nauth = oauth2\noauth_provider = google\noauth_client_id = x\n"
         "oauth_token_endpoint = https://elsewhere/token\n",
         1},  // presets keep theirs
        {"[host a]\noauth_ca_file = relative.pem\n", 2},
        {"[host a]\noauth_client_id =\n", 2},
        {"[host b]\n[host a:995]\nauth = oauth2\noauth_provider = google\n", 2},  // a port's own section
    };
    for (const Case& c : cases) {
        mail::settings::DaemonSettings s;
        auto parse = mail::settings::ParseDaemonSettings(c.text, &s);
        ASSERT_FALSE(parse) << c.text;
        EXPECT_EQ(parse.Failure().line, c.line) << c.text << parse.Failure().error;
    }
}

}  // namespace
