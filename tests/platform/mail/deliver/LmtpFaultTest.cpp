// LMTP against a scripted server (over TCP on loopback) for what a real one
// will not do on request: a 4xx or 5xx for one message, a stall, an endless
// reply; and the exact lines we send.
#include "DeliverTestSupport.h"
#include "LmtpWire.h"

#include <FakePop3Server.h>

#include <gtest/gtest.h>

namespace {

using mail::deliver::OpenLmtp;
using mail::deliver::Options;
using testsupport::Expect;
using testsupport::ExpectAlone;
using testsupport::Send;
using testsupport::Step;

// Opens a script with the greeting and the LHLO reply. Each entry in `extensions` must be a whole
// "250-NAME\r\n" line, since the hyphen marks a reply that goes on; "250 SIZE", with a space, ends
// it. An empty string offers neither PIPELINING nor CHUNKING.
std::vector<Step> Hello(const std::string& extensions)
{
    return {Send("220 fake LMTP ready\r\n"), Expect("LHLO *"),
            Send("250-fake\r\n" + extensions + "250 SIZE\r\n")};
}

// Lets a test write its script as Hello(...) plus its own steps. The left side is taken by value,
// so the temporary from Hello() is extended in place and returned.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Options for alice with a limit on waiting: 20 seconds where the server is expected to answer, 1
// second in the tests that wait for the limit to pass.
Options Quick(std::chrono::seconds timeout = std::chrono::seconds(20))
{
    Options options;
    options.recipient = "alice";
    options.timeout = timeout;
    return options;
}

std::string Where(const testsupport::FakePop3Server& server)
{
    return "127.0.0.1:" + std::to_string(server.Port());
}

// Holds the lines that tell DATA from BDAT: a lone dot, a line starting with two dots, and a last
// line without a line end.
const std::string kMessage = "Return-Path: <s@x.example>\nSubject: t\n\n.\n..x\nFrom here\nend";

// The script answers MAIL, RCPT and DATA only after all three have arrived, so a client that
// waited for each reply would get stuck here. A leading dot is doubled on the wire ("." becomes
// "..", "..x" becomes "...x"), and "end" gets a line end so that the closing "." stands alone.
TEST(LmtpFault, PipelinesDataAndStuffsDots)
{
    testsupport::FakePop3Server server(
        Hello("250-PIPELINING\r\n250-8BITMIME\r\n") +
        std::vector<Step>{
            Expect("MAIL FROM:<s@x.example> BODY=8BITMIME"), Expect("RCPT TO:<alice>"), Expect("DATA"),
            Send("250 ok\r\n250 ok\r\n354 go ahead\r\n"), Expect("Return-Path: <s@x.example>"),
            Expect("Subject: t"), Expect(""), Expect(".."), Expect("...x"), Expect("From here"),
            Expect("end"), Expect("."), Send("250 2.0.0 <alice> saved\r\n"),
            // The next one: the mailbox is full for now.
            Expect("MAIL FROM:<s@x.example> BODY=8BITMIME"), Expect("RCPT TO:<alice>"), Expect("DATA"),
            Send("250 ok\r\n250 ok\r\n354 go ahead\r\n"), Expect("Return-Path: *"), Expect("Subject: t"),
            Expect(""), Expect(".."), Expect("...x"), Expect("From here"), Expect("end"), Expect("."),
            Send("452 4.2.2 Mailbox \x1b full\r\n"), Expect("RSET"), Send("250 reset\r\n"), Expect("QUIT"),
            Send("221 bye\r\n")});
    deliver_test::Inbox inbox;
    {
        // The inner block ends the session before Finish(): the script still expects QUIT, which
        // is sent when the destination is destroyed.
        auto lmtp = OpenLmtp(Where(server), Quick());
        ASSERT_TRUE(lmtp.Ok()) << lmtp.Failure().reason;
        auto first = lmtp.Value()->Deliver(inbox.Put("m1", kMessage));
        EXPECT_TRUE(first.Ok()) << first.Failure().reason;
        auto second = lmtp.Value()->Deliver(inbox.Put("m2", kMessage));
        ASSERT_FALSE(second.Ok());
        // A 4xx reply makes the failure temporary. The code goes into `reason`, the rest into
        // `serverText`, with the escape byte replaced by "?" so that it cannot act on a terminal.
        EXPECT_TRUE(second.Failure().temporary);
        EXPECT_EQ(second.Failure().reason, "the LMTP server refused the message (452)");
        EXPECT_EQ(second.Failure().serverText, "4.2.2 Mailbox ? full");
    }
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
}

// With no PIPELINING offered, the refusal of RCPT is known before anything else is sent. The
// script therefore expects RSET next and neither DATA nor message text.
TEST(LmtpFault, WaitsForEachReplyWithoutPipelining)
{
    testsupport::FakePop3Server server(
        Hello("") + std::vector<Step>{ExpectAlone("MAIL FROM:<s@x.example>"), Send("250 ok\r\n"),
                                      ExpectAlone("RCPT TO:<alice>"), Send("550 5.1.1 <alice> unknown\r\n"),
                                      ExpectAlone("RSET"), Send("250 ok\r\n"), Expect("QUIT"),
                                      Send("221 bye\r\n")});
    deliver_test::Inbox inbox;
    {
        auto lmtp = OpenLmtp(Where(server), Quick());
        ASSERT_TRUE(lmtp.Ok()) << lmtp.Failure().reason;
        auto delivered = lmtp.Value()->Deliver(inbox.Put("m1", kMessage));
        ASSERT_FALSE(delivered.Ok());
        EXPECT_FALSE(delivered.Failure().temporary);
        EXPECT_EQ(delivered.Failure().reason, "the LMTP server refused the recipient (550)");
        EXPECT_EQ(delivered.Failure().serverText, "5.1.1 <alice> unknown");
    }
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
}

// A session whose RSET is refused is in an unknown state, so it is given up. The first failure
// still names the sender's 451, which is what went wrong with that message; the second message
// fails without a word sent to the server.
TEST(LmtpFault, AServerThatWillNotResetTakesNoMore)
{
    testsupport::FakePop3Server server(Hello("") + std::vector<Step>{Expect("MAIL FROM:<s@x.example>"),
                                                                     Send("451 try later\r\n"),
                                                                     Expect("RSET"), Send("502 no\r\n")});
    deliver_test::Inbox inbox;
    auto lmtp = OpenLmtp(Where(server), Quick());
    ASSERT_TRUE(lmtp.Ok()) << lmtp.Failure().reason;
    auto first = lmtp.Value()->Deliver(inbox.Put("m1", kMessage));
    ASSERT_FALSE(first.Ok());
    EXPECT_EQ(first.Failure().reason, "the LMTP server refused the sender (451)");
    auto second = lmtp.Value()->Deliver(inbox.Put("m2", kMessage));
    ASSERT_FALSE(second.Ok());
    EXPECT_EQ(second.Failure().reason, "the LMTP connection is lost");
    lmtp.Value().reset();  // no QUIT on a lost session
    // The last line the server received is RSET, which shows that neither a second MAIL nor a QUIT
    // followed.
    EXPECT_EQ(server.Finish().back(), "RSET");
    EXPECT_EQ(server.ScriptError(), "");
}

// The message has 58 bytes and 6 line ends, and each LF grows by a CR: 58 + 6 = 64. BDAT counts
// bytes, so dots are not doubled here. The fake server reads by lines and sees "end" only once the
// next command completes that line, which is why its replies go out after "From here".
TEST(LmtpFault, SendsChunksAsTheyAreAndCountsTheirReplies)
{
    // "end" without a line end stays so (the next command follows it on the
    // same line): 64 bytes with every LF as CRLF.
    testsupport::FakePop3Server server(
        Hello("250-PIPELINING\r\n250-CHUNKING\r\n") +
        std::vector<Step>{
            Expect("MAIL FROM:<s@x.example>"), Expect("RCPT TO:<alice>"), Expect("BDAT 64 LAST"),
            Expect("Return-Path: <s@x.example>"), Expect("Subject: t"), Expect(""), Expect("."),
            Expect("..x"), Expect("From here"), Send("250 ok\r\n250 ok\r\n250 2.0.0 saved\r\n"),
            // Refused sender: the chunk is still answered, then RSET.
            Expect("endMAIL FROM:<s@x.example>"), Expect("RCPT TO:<alice>"), Expect("BDAT 64 LAST"),
            Expect("Return-Path: *"), Expect("Subject: t"), Expect(""), Expect("."), Expect("..x"),
            Expect("From here"), Send("553 5.1.8 bad sender\r\n503 no\r\n503 no\r\n"), Expect("endRSET"),
            Send("250 ok\r\n"), Expect("QUIT"), Send("221 bye\r\n")});
    deliver_test::Inbox inbox;
    {
        auto lmtp = OpenLmtp(Where(server), Quick());
        ASSERT_TRUE(lmtp.Ok()) << lmtp.Failure().reason;
        auto first = lmtp.Value()->Deliver(inbox.Put("m1", kMessage));
        EXPECT_TRUE(first.Ok()) << first.Failure().reason;
        auto second = lmtp.Value()->Deliver(inbox.Put("m2", kMessage));
        ASSERT_FALSE(second.Ok());
        EXPECT_FALSE(second.Failure().temporary);
        // The first refusal is reported, not the two 503 replies that merely follow from it. Those
        // must still be read: were they left over, the answer to RSET would be taken from the
        // wrong reply.
        EXPECT_EQ(second.Failure().reason, "the LMTP server refused the sender (553)");
    }
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
}

// The server goes silent after MAIL for 30 seconds against a timeout of 1. The first message waits
// out the timeout; the second must fail at once on the lost connection.
TEST(LmtpFault, AStallingServerCostsOneTimeoutAndNothingMore)
{
    testsupport::FakePop3Server server(
        Hello("250-PIPELINING\r\n") +
        std::vector<Step>{Expect("MAIL FROM:*"), testsupport::Stall(std::chrono::seconds(30))});
    deliver_test::Inbox inbox;
    auto lmtp = OpenLmtp(Where(server), Quick(std::chrono::seconds(1)));
    ASSERT_TRUE(lmtp.Ok()) << lmtp.Failure().reason;
    const auto start = std::chrono::steady_clock::now();
    auto first = lmtp.Value()->Deliver(inbox.Put("m1", kMessage));
    ASSERT_FALSE(first.Ok());
    EXPECT_TRUE(first.Failure().temporary);
    EXPECT_EQ(first.Failure().reason, "the LMTP connection failed: the LMTP server did not answer in time");
    auto second = lmtp.Value()->Deliver(inbox.Put("m2", kMessage));
    ASSERT_FALSE(second.Ok());
    EXPECT_EQ(second.Failure().reason, "the LMTP connection is lost");
    // Covers both messages. The bound is far above the one second needed, to allow for a slow
    // machine, yet well under the 30 second stall, so waiting for the server to wake up would fail
    // the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    lmtp.Value().reset();
    server.Finish();
}

// A server that stops reading: our writes (or the reads of the piece
// replies due meanwhile) give up at the deadline.
TEST(LmtpFault, AServerThatStopsReadingCostsOneTimeout)
{
    testsupport::FakePop3Server server(
        Hello("250-PIPELINING\r\n250-CHUNKING\r\n") +
        std::vector<Step>{Expect("MAIL FROM:*"), testsupport::Stall(std::chrono::seconds(30))});
    deliver_test::Inbox inbox;
    auto lmtp = OpenLmtp(Where(server), Quick(std::chrono::seconds(1)));
    ASSERT_TRUE(lmtp.Ok()) << lmtp.Failure().reason;
    const auto start = std::chrono::steady_clock::now();
    // 64 MiB is more than the socket buffers are expected to hold, so the writes block once the
    // server stops reading. The body has no Return-Path, and the script accepts any sender.
    auto delivered = lmtp.Value()->Deliver(inbox.Put("m1", std::string(64 << 20, 'x')));
    ASSERT_FALSE(delivered.Ok());
    EXPECT_TRUE(delivered.Failure().temporary);
    // Only the start of the reason is compared, because either a write or a read may be the one
    // that meets the deadline.
    EXPECT_EQ(delivered.Failure().reason.rfind("the LMTP connection failed: ", 0), 0U)
        << delivered.Failure().reason;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    lmtp.Value().reset();
    server.Finish();
}

// One way for a session to fail before any message: the server's whole script and the three parts
// of the failure it must give. `what` only labels the assertions.
struct OpenCase {
    const char* what;
    std::vector<Step> script;
    bool temporary;
    std::string reason;
    std::string serverText;
};

TEST(LmtpFault, ASessionThatCannotStartSaysWhy)
{
    // A refusal carries the server's own text and follows its code: 421 is temporary, 500 is not.
    // A broken conversation is temporary and has no server text. The two endless cases meet
    // different limits: "250-" repeated never ends its line, while "250-X\r\n" repeated has short
    // lines and a reply that never ends.
    const OpenCase cases[] = {
        {"busy",
         {Send("421 4.3.2 too busy\r\n")},
         true,
         "the LMTP server refused the connection (421)",
         "4.3.2 too busy"},
        {"LHLO refused",
         {Send("220 hi\r\n"), Expect("LHLO *"), Send("500 what\r\n"), Expect("QUIT"), Send("221 bye\r\n")},
         false,
         "the LMTP server refused LHLO (500)",
         "what"},
        {"not a reply",
         {Send("+OK POP3 here\r\n")},
         true,
         "the LMTP connection failed: the LMTP server sent something that is not a reply",
         ""},
        {"endless line",
         {Send("220 hi\r\n"), Expect("LHLO *"), testsupport::SendEndless("250-")},
         true,
         "the LMTP connection failed: the LMTP server sent a reply line too long",
         ""},
        {"endless reply",
         {Send("220 hi\r\n"), Expect("LHLO *"), testsupport::SendEndless("250-X\r\n")},
         true,
         "the LMTP connection failed: the LMTP server sent a reply too long",
         ""},
        {"closed",
         {testsupport::Close()},
         true,
         "the LMTP connection failed: the LMTP server closed the connection",
         ""},
    };
    // Each case needs a server of its own, as a script is played once and its port belongs to that
    // server.
    for (const OpenCase& c : cases) {
        testsupport::FakePop3Server server(c.script);
        auto lmtp = OpenLmtp(Where(server), Quick());
        ASSERT_FALSE(lmtp.Ok()) << c.what;
        EXPECT_EQ(lmtp.Failure().reason, c.reason) << c.what;
        EXPECT_EQ(lmtp.Failure().serverText, c.serverText) << c.what;
        EXPECT_EQ(lmtp.Failure().temporary, c.temporary) << c.what;
        server.Finish();
        EXPECT_EQ(server.ScriptError(), "") << c.what;
    }
}

TEST(LmtpFault, RefusesARecipientThatIsNoAddress)
{
    // The recipient is placed between "<" and ">" in RCPT TO, so a ">" would close it early and a
    // line end would start a second command. The socket does not exist, so getting this reason
    // shows that the address is checked before any connection is tried.
    for (const char* bad : {"a b", "a>b", "a\r\nRSET"}) {
        Options options;
        options.recipient = bad;
        auto lmtp = OpenLmtp("/nonexistent/lmtp", options);
        ASSERT_FALSE(lmtp.Ok());
        EXPECT_EQ(lmtp.Failure().reason, "the LMTP recipient is not an address");
    }
    // With a valid recipient the same path fails on the connection instead, and that is temporary:
    // the server may be up later.
    auto nowhere = OpenLmtp("/nonexistent/lmtp", Quick());
    ASSERT_FALSE(nowhere.Ok());
    EXPECT_TRUE(nowhere.Failure().temporary);
}

}  // namespace
