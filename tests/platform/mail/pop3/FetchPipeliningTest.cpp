// Round trips of a pipelined fetch, counted against a scripted server that
// answers a flight of commands only once all of it has arrived: a client
// that waited for a reply in the middle of a flight would stall the script
// until its deadline. So each Send step after the greeting is one round trip.
#include <mail/pop3/Fetch.h>

#include "PlainTo.h"
#include "RecordingSink.h"

#include <FakePop3Server.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using mail::pop3::FetchStatus;
using testsupport::Expect;
using testsupport::FakePop3Server;
using testsupport::PlainTo;
using testsupport::RecordingSink;
using testsupport::Send;
using testsupport::Step;

std::string Message(int n)
{
    return "+OK\r\nSubject: " + std::to_string(n) + "\r\n\r\n..dot line " + std::to_string(n) + "\r\n.\r\n";
}

size_t RoundTrips(const std::vector<Step>& script)
{
    // The greeting is sent before the client says anything.
    return static_cast<size_t>(std::count_if(script.begin() + 1, script.end(),
                                             [](const Step& s) { return s.kind == Step::Kind::Send; }));
}

// A sink whose batches become durable only when the fetch waits for them,
// as a slow disk would: the fetch must read on meanwhile and must not
// delete anything before.
class SlowDiskSink : public RecordingSink {
public:
    Durability Durable(bool wait) override
    {
        if (wait)
            waited = batches;
        return Durability{waited, false, {}};
    }
    int waited = 0;
};

TEST(FetchPipelining, EachFlightOfCommandsIsOneRoundTrip)
{
    // USER and PASS are one flight; the listing's request waits for PASS's
    // verdict (a server may change processes there and lose what came along).
    const std::vector<Step> login = {Send("+OK ready\r\n"), Expect("CAPA"),
                                     Send("+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n")};
    const std::vector<Step> listing = {Expect("USER joe"),
                                       testsupport::ExpectAlone("PASS pw"),
                                       Send("+OK\r\n+OK logged in\r\n"),
                                       Expect("UIDL"),
                                       Expect("LIST"),
                                       Send("+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n4 u4\r\n.\r\n"
                                            "+OK\r\n1 20\r\n2 20\r\n3 20\r\n4 20\r\n.\r\n")};
    struct Case {
        const char* what;
        int window;
        bool slowDisk;
        std::vector<Step> transaction;
        size_t roundTrips;  // CAPA, the login, the listing, then these
    };
    const Case cases[] = {
        {"one window: RETRs in one flight, then the DELEs and QUIT in one",
         32,
         false,
         {Expect("RETR 1"), Expect("RETR 2"), Expect("RETR 3"), Expect("RETR 4"),
          Send(Message(1) + Message(2) + Message(3) + Message(4)), Expect("DELE 1"), Expect("DELE 2"),
          Expect("DELE 3"), Expect("DELE 4"), Expect("QUIT"),
          Send("+OK\r\n+OK\r\n+OK\r\n+OK\r\n+OK bye\r\n")},
         5},
        // The first window is durable at once: its DELEs join the stream of
        // RETRs instead of costing a round trip of their own.
        {"two windows, a fast disk",
         2,
         false,
         {Expect("RETR 1"), Expect("RETR 2"), Send(Message(1) + Message(2)), Expect("RETR 3"),
          Expect("DELE 1"), Expect("DELE 2"), Expect("RETR 4"),
          Send(Message(3) + "+OK\r\n+OK\r\n" + Message(4)), Expect("DELE 3"), Expect("DELE 4"),
          Expect("QUIT"), Send("+OK\r\n+OK\r\n+OK bye\r\n")},
         6},
        // Not durable yet: the RETRs go on, and no DELE leaves before the
        // fetch has waited for the disk.
        {"two windows, a slow disk",
         2,
         true,
         {Expect("RETR 1"), Expect("RETR 2"), Send(Message(1) + Message(2)), Expect("RETR 3"),
          Expect("RETR 4"), Send(Message(3) + Message(4)), Expect("DELE 1"), Expect("DELE 2"),
          Expect("DELE 3"), Expect("DELE 4"), Expect("QUIT"),
          Send("+OK\r\n+OK\r\n+OK\r\n+OK\r\n+OK bye\r\n")},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Step> script = login;
        script.insert(script.end(), listing.begin(), listing.end());
        script.insert(script.end(), c.transaction.begin(), c.transaction.end());
        ASSERT_EQ(RoundTrips(script), c.roundTrips);
        FakePop3Server server(script);
        RecordingSink fast;
        SlowDiskSink slow;
        RecordingSink& sink = c.slowDisk ? slow : fast;
        mail::pop3::FetchOptions options;
        options.window = c.window;
        mail::pop3::FetchResult result =
            mail::pop3::Fetch(PlainTo(server, std::chrono::milliseconds(3000)), {"joe", "pw"}, options, sink);
        server.Finish();
        EXPECT_EQ(server.ScriptError(), "");
        EXPECT_EQ(result.status, FetchStatus::Ok) << result.detail;
        EXPECT_EQ(result.delivered, 4);
        ASSERT_EQ(sink.committed.size(), 4u);
        EXPECT_EQ(sink.committed[3].bytes, "Subject: 4\n\n.dot line 4\n");
    }
}

}  // namespace
