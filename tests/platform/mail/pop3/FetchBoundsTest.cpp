// What the server lists and how fast it talks cannot make a fetch lose,
// merge or hold mail: shared UIDLs, refused messages, absurd sizes, a
// server that dribbles, a fetch cancelled from outside.
#include <mail/pop3/Fetch.h>
#include <mail/pop3/Pop3Session.h>

#include "PlainTo.h"
#include "RecordingSink.h"

#include <FakePop3Server.h>
#include <gtest/gtest.h>
#include <posix/Io.h>

#include <algorithm>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using mail::pop3::FetchStatus;
using testsupport::Dribble;
using testsupport::Expect;
using testsupport::FakePop3Server;
using testsupport::LoginSteps;
using testsupport::PlainTo;
using testsupport::RecordingSink;
using testsupport::Send;
using testsupport::Stall;
using testsupport::Step;

// No PIPELINING: each command waits for its reply, so the script reads in order.
const char kCaps[] = "USER\r\nUIDL\r\n";

// Takes the first script by value, so the caller's steps stay unchanged and a temporary can be
// moved in.
std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Scripts the login and both listings. The arguments are the bare listing lines, each with its own
// CRLF; the status line and the closing dot are added here, so "1 a\r\n" goes out as "+OK\r\n1
// a\r\n.\r\n".
std::vector<Step> Listing(const std::string& uidl, const std::string& list)
{
    return Concat(LoginSteps(kCaps, "joe", "pw"), {Expect("UIDL"), Send("+OK\r\n" + uidl + ".\r\n"),
                                                   Expect("LIST"), Send("+OK\r\n" + list + ".\r\n")});
}

TEST(FetchBounds, MessagesSharingAUidlAreEachDeliveredAndNotRemembered)
{
    // The listed size 5 counts "aaaa" with a one-byte line end, though six bytes travel. The fetch
    // accepts that form of size, since the script expects a DELE for each message.
    FakePop3Server server(Concat(
        Listing("1 same\r\n2 same\r\n3 own\r\n", "1 5\r\n2 5\r\n3 5\r\n"),
        {Expect("RETR 1"), Send("+OK\r\naaaa\r\n.\r\n"), Expect("DELE 1"), Send("+OK\r\n"), Expect("RETR 2"),
         Send("+OK\r\nbbbb\r\n.\r\n"), Expect("DELE 2"), Send("+OK\r\n"), Expect("RETR 3"),
         Send("+OK\r\ncccc\r\n.\r\n"), Expect("DELE 3"), Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")}));
    RecordingSink sink;
    sink.known.insert("same");  // a shared UIDL names no single message: never "known"
    mail::pop3::FetchOptions options;
    // A window of one commits and deletes each message before the next RETR, which is the order
    // the script insists on.
    options.window = 1;
    mail::pop3::FetchResult result = mail::pop3::Fetch(PlainTo(server), {"joe", "pw"}, options, sink);
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
    ASSERT_EQ(result.status, FetchStatus::Ok);
    // Counts the messages concerned, not the distinct UIDLs: messages 1 and 2 share one UIDL and
    // give 2.
    EXPECT_EQ(result.sharedUidls, 2);
    ASSERT_EQ(sink.committed.size(), 3u);
    // The CRLF of the wire reaches the sink as a plain LF.
    EXPECT_EQ(sink.committed[0].bytes, "aaaa\n");
    EXPECT_EQ(sink.committed[0].uidl, "") << "a shared UIDL must not name the file";
    EXPECT_EQ(sink.committed[1].uidl, "");
    EXPECT_EQ(sink.committed[2].uidl, "own");
}

// Covers both kinds of refusal. A refused RETR means the message was not delivered and must not be
// deleted; a refused DELE means it was delivered but stays on the server. Neither one ends the
// fetch or spoils its Ok status.
TEST(FetchBounds, ARefusedMessageStaysOnTheServerAndTheRestIsFetched)
{
    FakePop3Server server(Concat(Listing("1 a\r\n2 b\r\n3 c\r\n", "1 5\r\n2 5\r\n3 5\r\n"),
                                 {Expect("RETR 1"), Send("+OK\r\naaaa\r\n.\r\n"), Expect("RETR 2"),
                                  Send("-ERR cannot read that one\r\n"), Expect("RETR 3"),
                                  Send("+OK\r\ncccc\r\n.\r\n"), Expect("DELE 1"), Send("+OK\r\n"),
                                  Expect("DELE 3"), Send("-ERR busy\r\n"), Expect("QUIT"), Send("+OK\r\n")}));
    RecordingSink sink;
    mail::pop3::FetchOptions options;
    // All three messages fit into one window, so the deletions come only after the last RETR has
    // been answered.
    options.window = 3;
    mail::pop3::FetchResult result = mail::pop3::Fetch(PlainTo(server), {"joe", "pw"}, options, sink);
    auto lines = server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
    ASSERT_EQ(result.status, FetchStatus::Ok);
    // Messages 1 and 3. The refused DELE 3 does not undo the commit that came before it.
    EXPECT_EQ(sink.committed.size(), 2u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DELE 2"), 0) << "the refused message was deleted";
    ASSERT_EQ(result.skipped.size(), 2u);
    EXPECT_TRUE(result.skipped[0].retr);
    EXPECT_EQ(result.skipped[0].number, 2);
    EXPECT_EQ(result.skipped[0].uidl, "b");
    EXPECT_EQ(result.skipped[0].serverText, "cannot read that one");
    // With retr false the entry speaks of the DELE: message 3 was stored, and only its deletion
    // was refused.
    EXPECT_FALSE(result.skipped[1].retr);
    EXPECT_EQ(result.skipped[1].number, 3);
}

TEST(FetchBounds, ListedSizesBeyondAnyMailboxAreAProtocolError)
{
    // Each size is the largest signed 64-bit number and is readable on its own, but the sum of the
    // two would overflow. The listing must be turned down before a total is relied on.
    FakePop3Server server(Listing("1 a\r\n2 b\r\n", "1 9223372036854775807\r\n2 9223372036854775807\r\n"));
    RecordingSink sink;
    mail::pop3::FetchResult result = mail::pop3::Fetch(PlainTo(server), {"joe", "pw"}, {}, sink);
    auto lines = server.Finish();
    EXPECT_EQ(result.status, FetchStatus::ProtocolError);
    // The verdict falls on the listing alone, before any message is asked for.
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("RETR", 0) == 0; }));
}

TEST(FetchBounds, UidlsBeyondTheirCapAreAProtocolErrorThatTouchesNothing)
{
    // 70-byte UIDLs up to the cap, then one that ends at it or a byte past it.
    constexpr size_t kLong = mail::pop3::kMaxListingUidlBytes / 70;
    std::string uidls, sizes;
    for (size_t i = 1; i <= kLong; ++i) {
        const std::string n = std::to_string(i);
        // The number in front keeps the UIDLs distinct, and the padding brings each to exactly 70
        // bytes whatever its digits. Equal UIDLs would count as shared and test something else.
        uidls += n + " " + n + std::string(70 - n.size(), 'u') + "\r\n";
        sizes += n + " 10\r\n";
    }
    // With the cap at 24 MiB, as the expected detail has it, kLong is 359511 and 54 bytes are left
    // over. The last UIDL is then 54 bytes long at the cap and 55 past it. The remainder is below
    // 70, so the extra byte cannot make that UIDL longer than the others.
    const size_t rest = mail::pop3::kMaxListingUidlBytes - kLong * 70;
    const std::string last = std::to_string(kLong + 1);
    sizes += last + " 10\r\n";
    for (size_t extra : {0, 1}) {
        const std::string uidl = std::string(rest + extra, 'z');
        std::vector<Step> script = Listing(uidls + last + " " + uidl + "\r\n", sizes);
        // Only the accepted listing gets as far as QUIT; the refused one leaves these steps
        // unplayed, so the script error is not checked.
        script.insert(script.end(), {Expect("QUIT"), Send("+OK bye\r\n")});
        FakePop3Server server(script);
        RecordingSink sink;
        mail::pop3::FetchOptions options;
        // The listing is all that matters here. Without this the fetch would go on to ask for
        // hundreds of thousands of messages that the script does not have.
        options.listOnly = true;
        // 24 MiB of listing: time enough for a slow (sanitized) build.
        mail::pop3::FetchResult result =
            mail::pop3::Fetch(PlainTo(server, std::chrono::seconds(60)), {"joe", "pw"}, options, sink);
        auto lines = server.Finish();
        if (extra == 0) {
            EXPECT_EQ(result.status, FetchStatus::Ok) << result.detail;
            EXPECT_EQ(result.listed, static_cast<int32_t>(kLong + 1));
            continue;
        }
        EXPECT_EQ(result.status, FetchStatus::ProtocolError);
        EXPECT_EQ(result.detail, "the UIDLs add up to more than 24 MiB");
        EXPECT_EQ(lines.back(), "UIDL") << "nothing after the listing, no QUIT: nothing is deleted";
    }
}

TEST(FetchBounds, AServerThatDribblesIsCutAtTheFetchsBound)
{
    // Each byte comes well inside the read timeout, so only the overall
    // bound can end these fetches.
    struct Case {
        const char* name;
        std::vector<Step> script;
    };
    // The greeting falls under the login bound, the two messages under the bound for the rest of
    // the session. The last case lists a size that must not be turned into allowed time up front.
    const Case cases[] = {
        {"greeting", {Send("+OK"), Dribble(" slowly", 100ms)}},
        {"message", Concat(Listing("1 a\r\n", "1 100\r\n"),
                           {Expect("RETR 1"), Send("+OK\r\n"), Dribble("body ", 100ms)})},
        // Sizes that would allow years at the rate buy a trickle nothing.
        {"huge listed size", Concat(Listing("1 a\r\n", "1 1000000000000\r\n"),
                                    {Expect("RETR 1"), Send("+OK\r\n"), Dribble("body ", 100ms)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server(c.script);
        RecordingSink sink;
        mail::pop3::FetchOptions options;
        // A byte every 100 ms makes about 10 bytes a second, roughly a hundredth of this rate.
        options.minRateBytes = 1024;
        // A fetch that the bound does not end is cancelled, and fails here.
        posix::Trigger watchdog;
        options.cancel = {watchdog.AsWatch()};
        std::promise<void> ended;
        // The thread waits for the fetch to end and fires the trigger only when 30 s pass first.
        // That gives a status other than TooSlow, so a missing bound shows as a failed test and
        // not as a hang.
        std::thread dog([&watchdog, done = ended.get_future()] {
            if (done.wait_for(30s) == std::future_status::timeout)
                watchdog.Fire();
        });
        auto start = std::chrono::steady_clock::now();
        mail::pop3::FetchResult result =
            mail::pop3::Fetch(PlainTo(server, 500ms), {"joe", "pw"}, options, sink);
        auto took = std::chrono::steady_clock::now() - start;
        // Must come before the join, or the join would sit out the rest of the 30 s.
        ended.set_value();
        dog.join();
        auto lines = server.Finish();
        EXPECT_EQ(result.status, FetchStatus::TooSlow);
        // Login bound: four read timeouts; the rest's: one more and what
        // came at the rate.
        EXPECT_LT(took, 10s);
        // The connection is dropped without a farewell, and the half-received body must not reach
        // the committed messages.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "QUIT"), 0);
        EXPECT_TRUE(sink.committed.empty());
    }
}

TEST(FetchBounds, AServerAboveTheRateMayTakeLongerThanATimeout)
{
    // 24 KiB in 1 KiB pieces, one every 100 ms: about ten times the rate,
    // and five times the read timeout in all.
    constexpr int kPieces = 24;
    // 1022 bytes and the CRLF make a piece of 1024 bytes on the wire, so the listing names 24 *
    // 1024 = 24576 bytes.
    const std::string piece(1022, 'x');
    std::vector<Step> script =
        Listing("1 a\r\n", "1 " + std::to_string(kPieces * (piece.size() + 2)) + "\r\n");
    script.push_back(Expect("RETR 1"));
    script.push_back(Send("+OK\r\n"));
    for (int i = 0; i < kPieces; ++i) {
        // Each pause is a fifth of the 500 ms read timeout, so no single read runs out although
        // the whole body takes about 2.4 s.
        script.push_back(Stall(100ms));
        script.push_back(Send(piece + "\r\n"));
    }
    for (const Step& step :
         {Send(".\r\n"), Expect("DELE 1"), Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")})
        script.push_back(step);
    FakePop3Server server(script);
    RecordingSink sink;
    mail::pop3::FetchOptions options;
    options.minRateBytes = 1024;
    mail::pop3::FetchResult result = mail::pop3::Fetch(PlainTo(server, 500ms), {"joe", "pw"}, options, sink);
    server.Finish();
    EXPECT_EQ(server.ScriptError(), "");
    ASSERT_EQ(result.status, FetchStatus::Ok) << result.detail;
    ASSERT_EQ(sink.committed.size(), 1u);
    // Each piece loses one byte when its CRLF becomes LF: 24 * 1023 = 24552 bytes.
    EXPECT_EQ(sink.committed[0].bytes.size(), kPieces * (piece.size() + 1));
}

TEST(FetchBounds, ACancelledFetchEndsAtOnceAndDeletesNothingUncommitted)
{
    FakePop3Server server(Concat(Listing("1 a\r\n2 b\r\n", "1 5\r\n2 5\r\n"),
                                 {Expect("RETR 1"), Send("+OK\r\naaaa\r\n.\r\n"), Expect("DELE 1"),
                                  Send("+OK\r\n"), Expect("RETR 2"), Stall(30s)}));
    RecordingSink sink;
    posix::Trigger stop;
    mail::pop3::FetchOptions options;
    // Message 1 has to be committed and its DELE answered before RETR 2, so the cancel falls
    // between a finished message and an unfinished one.
    options.window = 1;
    options.cancel = {stop.AsWatch()};
    std::thread canceller([&] {
        // Once the second message is asked for, the fetch waits on the server.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             sink.begins < 2 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        // Fires even when the 10 s ran out, so the fetch is released and the join below returns.
        // The read timeout of 20 s is longer than that wait and cannot end the fetch first.
        stop.Fire();
    });
    mail::pop3::FetchResult result =
        mail::pop3::Fetch(PlainTo(server, 20000ms), {"joe", "pw"}, options, sink);
    canceller.join();
    // The script is still inside its 30 s stall, so a client gone within 5 s left because of the
    // cancel.
    EXPECT_TRUE(server.WaitUntilClientLeft(5s));
    auto lines = server.Finish();
    EXPECT_EQ(result.status, FetchStatus::Cancelled);
    // What was committed before the cancel still counts as delivered.
    EXPECT_EQ(result.delivered, 1);
    EXPECT_EQ(sink.committed.size(), 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DELE 2"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "QUIT"), 0) << "QUIT would make DELE 1 final unasked";
}

}  // namespace
