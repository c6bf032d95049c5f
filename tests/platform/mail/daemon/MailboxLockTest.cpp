// What makes two checks one mailbox: the names a host field gives it, and
// the lock that checks of one host and user take turns at.
#include "CheckRunner.h"
#include "MailboxLock.h"

#include "DaemonHarness.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using mail::daemon::MailboxLock;
using mail::daemon::NamesOf;

// Takes a host field along the path from settings to names: MakeServerSettings reads the field,
// NamesOf derives the names. The first test compares the `mailbox` names, the second hands
// `lockHost` to the lock. A refused field fails the test but does not stop it, as default server
// settings stand in.
mail::daemon::MailboxNames NamesFor(const char* field, const mail::settings::DaemonSettings& settings)
{
    auto server = mail::settings::MakeServerSettings(field, settings);
    EXPECT_TRUE(server) << field;
    return NamesOf(server.ValueOr(mail::pop3::ServerSettings()));
}

TEST(MailboxNames, AHostWithoutAPortIsTheMailboxOfThePortItMeans)
{
    mail::settings::DaemonSettings settings;
    // The TLS mode decides which port a bare host means: 110 for None and StartTls, 995 for
    // Implicit. Hosts without an entry here get 995.
    settings.hosts[{"plain.example", 0}].tls = mail::pop3::TlsMode::None;
    settings.hosts[{"plain.example", 0}].allowPlaintextPassword = true;
    settings.hosts[{"stls.example", 0}].tls = mail::pop3::TlsMode::StartTls;
    settings.hosts[{"tls.example", 0}].tls = mail::pop3::TlsMode::Implicit;
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:995", true},
        {"POP.example", "pop.example:995", true},
        {"tls.example", "tls.example:995", true},
        {"plain.example", "plain.example:110", true},
        {"stls.example", "stls.example:110", true},
        {"[::1]", "[::1]:995", true},
        // Auto means 995 first: 110 is another server's mailbox.
        {"pop.example", "pop.example:110", false},
        {"plain.example", "plain.example:995", false},
        {"pop.example:995", "pop.example:2995", false},
        {"pop.example", "other.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const mail::daemon::MailboxNames a = NamesFor(c.a, settings), b = NamesFor(c.b, settings);
        // Both names are printed because the table mixes pairs that must match with pairs that
        // must differ.
        EXPECT_EQ(a.mailbox == b.mailbox, c.same) << a.mailbox << " / " << b.mailbox;
    }
}

TEST(MailboxLock, ChecksOfOneHostAndUserTakeTurnsWhateverTheirPorts)
{
    mailtest::PlatformEnv env;  // a private runtime directory
    mail::settings::DaemonSettings settings;
    MailboxLock first;
    // `first` lives to the end of the test, so the lock stays held during every attempt below.
    ASSERT_TRUE(first.Acquire(NamesFor("pop.example", settings).lockHost, "joe", 0ms, {}));
    for (const char* field : {"pop.example:110", "POP.EXAMPLE:995", "pop.example:2995"}) {
        MailboxLock second;
        // Waits at most 100 ms for a lock that is not released meanwhile, so the refusal must be
        // Busy.
        auto locked = second.Acquire(NamesFor(field, settings).lockHost, "joe", 100ms, {});
        ASSERT_FALSE(locked) << field;
        EXPECT_EQ(locked.Failure().kind, MailboxLock::Refusal::Kind::Busy) << field;
    }
    // Changing the user alone or the host alone is enough to get a lock without waiting.
    MailboxLock otherUser, otherHost;
    EXPECT_TRUE(otherUser.Acquire(NamesFor("pop.example:110", settings).lockHost, "ann", 0ms, {}));
    EXPECT_TRUE(otherHost.Acquire(NamesFor("mail.example", settings).lockHost, "joe", 0ms, {}));
}

}  // namespace
