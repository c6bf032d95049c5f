/*
 * Sends POP3 commands over one connection and turns the replies into capabilities, a message
 * listing or a Failure. Commands leave through Send() and status lines come back through
 * ReadReply(), which also remembers the last text so that a silent server after sign-in can be
 * reported with it. Replies carry no tag naming their command, so they must be read in the order
 * the commands were sent. The greeting's timestamp lasts until STLS clears it, and the
 * capabilities stay with the caller, who passes them back to decide how UIDL and LIST are sent.
 */
#include "Pop3Session.h"

#include <algorithm>
#include <charconv>

namespace mail::pop3 {

namespace {

// The server said -ERR: its words, and no words of ours.
Failure Refused(FetchStatus status, std::string text)
{
    return Failure{status, std::move(text), {}};
}

// The message in ReadUidl() spells out 24 MiB by hand (24 << 20 is 25165824 bytes), so changing
// the constant stops the build here until that text is changed too.
static_assert(kMaxListingUidlBytes == 24u << 20, "ReadUidl() names the cap");

Failure Malformed(const char* what)
{
    return Failure{FetchStatus::ProtocolError, {}, what};
}

// Closed and Failed share the return after the switch, which also covers a value outside the enum.
Failure SendFailure(IoError error)
{
    switch (error) {
    case IoError::TooSlow: return Failure{FetchStatus::TooSlow, {}, "the server is too slow"};
    case IoError::Cancelled: return Failure{FetchStatus::Cancelled, {}, "cancelled"};
    case IoError::TimedOut: return Failure{FetchStatus::ConnectFailed, {}, "sending timed out"};
    case IoError::Closed:
    case IoError::Failed: break;
    }
    return Failure{FetchStatus::ConnectFailed, {}, "connection lost while sending"};
}

// "n rest": a message number and what follows one space (in the line).
struct Numbered {
    int32_t number;
    // A view into the line that was split: it is valid only while that string lives unchanged.
    std::string_view rest;
};

// Fails as Malformed(what) for a line of another form.
posix::Result<Numbered, Failure> SplitNumbered(const std::string& line, const char* what)
{
    const char* begin = line.data();
    const char* end = begin + line.size();
    int32_t number = 0;
    // from_chars skips no leading space and takes no plus sign. "12 abc" gives 12 and "abc"; "12"
    // alone fails for want of a space, "0 abc" for being below 1, and "99999999999 abc" for
    // overflowing int32.
    auto [p, ec] = std::from_chars(begin, end, number);
    if (ec != std::errc() || p == begin || number < 1 || p == end || *p != ' ')
        return Malformed(what);
    // Exactly one space is skipped. A second one stays at the front of rest, where ValidUidl() or
    // the size parse in ReadList() rejects it.
    return Numbered{number, std::string_view(p + 1, static_cast<size_t>(end - p - 1))};
}

// Maps ASCII letters only, so the result does not depend on the process's locale as std::toupper
// would.
std::string Upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    return out;
}

// One CAPA line into *caps; fails when it lists more mechanisms than we keep.
Outcome ReadCapability(const std::string& line, Capabilities* caps)
{
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        if (end > at)
            words.push_back(Upper(std::string_view(line).substr(at, end - at)));
        // May step one past the line's size, which ends the loop. Runs of spaces produce no empty
        // words, because a word is kept only when end > at.
        at = end + 1;
    }
    if (words.empty())
        return {};
    const std::string& name = words[0];
    // Or-ing means that a later line never clears a capability an earlier one set.
    caps->stls |= name == "STLS";
    caps->pipelining |= name == "PIPELINING";
    caps->uidl |= name == "UIDL";
    caps->user |= name == "USER";
    caps->utf8 |= name == "UTF8";
    if (name == "LOGIN-DELAY" && words.size() > 1) {
        int32_t seconds = 0;
        auto [p, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), seconds);
        // The whole word must be a number: "900" is kept, while "900s" or "0" leaves the delay as
        // it was.
        if (ec == std::errc() && p == words[1].data() + words[1].size() && seconds > 0)
            caps->loginDelaySeconds = seconds;
    }
    if (name == "SASL") {
        // Counts across repeated SASL lines and before inserting: 30 kept and 3 new make 33, over
        // the limit of 32. The subtraction cannot wrap, since words is not empty here.
        if (caps->sasl.size() + words.size() - 1 > kMaxSaslMechanisms)
            return Malformed("too many SASL mechanisms");
        caps->sasl.insert(caps->sasl.end(), words.begin() + 1, words.end());
    }
    return {};
}

bool ValidUidl(std::string_view uidl)
{
    if (uidl.empty() || uidl.size() > kMaxUidlBytes)
        return false;
    // Space is excluded as well as control characters. Bytes from 0x80 up fail whether char is
    // signed (negative) or unsigned (above 0x7e).
    return std::all_of(uidl.begin(), uidl.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

FetchStatus LoginRefusal(const Reply& reply)
{
    // [IN-USE], [SYS/TEMP], [SYS/PERM] and [LOGIN-DELAY] are the server's
    // state, not a verdict on the password.
    if (reply.code.empty() || reply.code == "AUTH")
        return FetchStatus::WrongPassword;
    if (reply.code == "IN-USE")
        return FetchStatus::MailboxInUse;
    if (reply.code == "LOGIN-DELAY")
        return FetchStatus::LoginDelay;
    // Codes not listed above end here too, so an unfamiliar one is never reported as a wrong
    // password.
    return FetchStatus::ServerUnavailable;
}

std::string ApopTimestampOf(const std::string& text)
{
    size_t open = text.find('<');
    if (open == std::string::npos)
        return {};
    size_t close = text.find('>', open);
    if (close == std::string::npos)
        return {};
    // The angle brackets stay in the stamp, because Apop() hashes them along with the password:
    // "POP3 <1.2@h> ready" gives "<1.2@h>".
    std::string stamp = text.substr(open, close - open + 1);
    // A msg-id: printable, without spaces or a second '<', with an '@'.
    bool printable = std::all_of(stamp.begin() + 1, stamp.end() - 1,
                                 [](char c) { return c > 0x20 && c < 0x7f && c != '<'; });
    if (!printable || stamp.size() < 3 || stamp.find('@') == std::string::npos)
        return {};
    return stamp;
}

FetchStatus StatusOf(ReadError error)
{
    switch (error) {
    case ReadError::Closed:
    case ReadError::TimedOut:
    case ReadError::Failed: return FetchStatus::ConnectFailed;
    case ReadError::TooLong:
    case ReadError::Malformed: return FetchStatus::ProtocolError;
    case ReadError::SinkFailed: return FetchStatus::DeliveryFailed;
    case ReadError::TooSlow: return FetchStatus::TooSlow;
    case ReadError::Cancelled: return FetchStatus::Cancelled;
    }
    return FetchStatus::ProtocolError;
}

Failure ReadFailure(ReadError error)
{
    return Failure{StatusOf(error), {}, ReadErrorName(error)};
}

Outcome Pop3Session::Handshake(const TlsParams& params, std::chrono::milliseconds limit)
{
    return connection_.StartTls(params, limit);
}

Outcome Pop3Session::ReadReply(Reply* reply)
{
    if (ReadResult read = reader_.ReadReply(reply); !read) {
        const ReadError error = read.Failure();
        // Only a timeout between the start of Listing() and its first status line is recast.
        // lastReplyText_ still holds the sign-in's reply at that point.
        if (awaitingListing_ && error == ReadError::TimedOut)
            return Failure{FetchStatus::ProtocolError, lastReplyText_,
                           std::string("no reply after a good sign-in: ") + ReadErrorName(error)};
        return ReadFailure(error);
    }
    // The first status line, even a -ERR, ends the special case: later timeouts are ConnectFailed
    // again.
    awaitingListing_ = false;
    lastReplyText_ = reply->text;
    return {};
}

Outcome Pop3Session::ReadListLine(std::string* line, bool* end)
{
    if (ReadResult read = reader_.ReadListLine(line, end); !read)
        return ReadFailure(read.Failure());
    return {};
}

Outcome Pop3Session::Greeting()
{
    Reply reply;
    TRY(ReadSimple(&reply));
    apopTimestamp_ = ApopTimestampOf(reply.text);
    return {};
}

// For one command at a time: with a pipelined reply still unread, this would return that one
// instead. Passwords do not go through here, since the line is an ordinary string; Pass() and
// UserPass() build theirs in a Secret.
Outcome Pop3Session::Command(const std::string& line, Reply* reply)
{
    TRY(Send(line + "\r\n"));
    return ReadReply(reply);
}

Outcome Pop3Session::Send(std::string_view commands)
{
    if (IoResult sent = connection_.Send(commands); !sent)
        return SendFailure(sent.Failure());
    return {};
}

Outcome Pop3Session::Capa(Capabilities* caps)
{
    *caps = Capabilities{};
    Reply reply;
    TRY(Command("CAPA", &reply));
    if (!reply.ok)
        return {};  // an RFC 1939 server without CAPA: no capabilities known
    // Tells "CAPA lists no UIDL" from "nothing is known"; in the second case Listing() still tries
    // UIDL.
    caps->answered = true;
    for (size_t lines = 0;; ++lines) {
        // At 128 the terminator of a full 128-line reply is still to be read, hence > and not >=.
        if (lines > kMaxCapaLines)
            return Malformed("too many CAPA lines");
        std::string line;
        bool end = false;
        TRY(ReadListLine(&line, &end));
        if (end)
            return {};
        TRY(ReadCapability(line, caps));
    }
}

Outcome Pop3Session::Stls(const TlsParams& params)
{
    Reply reply;
    TRY(Command("STLS", &reply));
    // No handshake ran: the server offers no TLS after all.
    if (!reply.ok)
        return Refused(FetchStatus::PlaintextRefused, reply.text);
    // Nothing may follow the +OK before our ClientHello: a server (or a man
    // in the middle) that sends more is trying to smuggle replies into the
    // secured session. Refusing is safer than dropping them silently.
    if (connection_.In().Size() != 0)
        return Failure{FetchStatus::TlsFailed, {}, "data injected after the STLS reply"};
    // RFC 2595 4: what was read in the clear may be a man in the middle's;
    // an APOP timestamp added there would choose our mechanism.
    apopTimestamp_.clear();
    // The caller's Capabilities still date from the clear connection, so Capa() must run again. No
    // second greeting follows the handshake, so the timestamp stays empty and Apop() answers
    // SignInUnsupported.
    return Handshake(params);
}

namespace {

// Unlike LoginRefusal(), a -ERR without a code means UnknownUser here, as no password has been
// judged yet. The prefix test covers both SYS/TEMP and SYS/PERM.
Failure UserRefusal(const Reply& reply)
{
    if (reply.code == "IN-USE")
        return Refused(FetchStatus::MailboxInUse, reply.text);
    if (reply.code.rfind("SYS/", 0) == 0)
        return Refused(FetchStatus::ServerUnavailable, reply.text);
    return Refused(FetchStatus::UnknownUser, reply.text);
}

}  // namespace

Outcome Pop3Session::User(const std::string& user)
{
    Reply reply;
    TRY(Command("USER " + user, &reply));
    if (!reply.ok)
        return UserRefusal(reply);
    return {};
}

Outcome Pop3Session::Pass(const Secret& password)
{
    Secret line;
    line.Append("PASS ");
    line.Append(password.View());
    line.Append("\r\n");
    TRY(Send(line.View()));
    // Wiped before the wait for the reply, which may last as long as the server likes within the
    // timeout.
    line.Wipe();
    return ReadPassReply();
}

Outcome Pop3Session::ReadPassReply()
{
    Reply reply;
    TRY(ReadReply(&reply));
    if (!reply.ok)
        return Refused(LoginRefusal(reply), reply.text);
    return {};
}

Outcome Pop3Session::UserPass(const std::string& user, const Secret& password)
{
    Secret flight;
    flight.Append("USER ");
    flight.Append(user);
    flight.Append("\r\nPASS ");
    flight.Append(password.View());
    flight.Append("\r\n");
    TRY(Send(flight.View()));
    flight.Wipe();
    Reply reply;
    TRY(ReadReply(&reply));
    // PASS has gone out already, so its reply is still unread on this path and would be taken for
    // the answer to any further command.
    if (!reply.ok)
        return UserRefusal(reply);
    return ReadPassReply();
}

std::string Pop3Session::ListingCommands(const Capabilities& caps)
{
    // Without CAPA we cannot know; UIDL is asked anyway and may be refused.
    return std::string(caps.uidl || !caps.answered ? "UIDL\r\n" : "") + "LIST\r\n";
}

// *messages must be empty on entry: the two readers append to it, and ReadList() takes an empty
// listing to mean that there are no UIDLs to match.
Outcome Pop3Session::Listing(const Capabilities& caps, pop3::Listing* messages)
{
    bool askUidl = caps.uidl || !caps.answered;
    awaitingListing_ = true;
    if (caps.pipelining || !askUidl)
        TRY(Send(ListingCommands(caps)));
    else
        TRY(Send("UIDL\r\n"));
    // UIDL's answer makes the listing, LIST's then adds the sizes: the
    // listing is held once.
    if (askUidl) {
        TRY(ReadUidl(messages));
        // Without pipelining, LIST waits until UIDL's answer is read to its end, or refused.
        if (!caps.pipelining)
            TRY(Send("LIST\r\n"));
    }
    return ReadList(messages);
}

Outcome Pop3Session::ReadUidl(pop3::Listing* messages)
{
    Reply reply;
    TRY(ReadReply(&reply));
    if (!reply.ok)
        return {};  // no UIDL: messages are fetched without one
    for (;;) {
        std::string line;
        bool end = false;
        TRY(ReadListLine(&line, &end));
        if (end)
            return {};
        // Tested after the terminator, so a listing of exactly kMaxMessages still passes.
        if (messages->Size() >= kMaxMessages)
            return Malformed("bad UIDL line");
        const auto [number, uidl] = TRY(SplitNumbered(line, "bad UIDL line"));
        // Numbers must rise strictly: after 5, both another 5 and a 3 are refused. ReadList()
        // relies on this to match entries by position.
        if (!ValidUidl(uidl) || (!messages->Empty() && number <= messages->Number(messages->Size() - 1)))
            return Malformed("bad UIDL line");
        if (messages->UidlBytes() + uidl.size() > kMaxListingUidlBytes)
            return Malformed("the UIDLs add up to more than 24 MiB");
        // The size is 0 until ReadList() fills it in with SetBytes().
        messages->Add(number, 0, uidl);
    }
}

Outcome Pop3Session::ReadList(pop3::Listing* messages)
{
    TRY(ReadSimple());
    // With UIDL's answer read, both listings are in ascending message
    // order (RFC 1939) and must name the same messages.
    const bool haveUidls = !messages->Empty();
    int64_t total = 0;
    for (size_t i = 0;; ++i) {
        std::string line;
        bool end = false;
        TRY(ReadListLine(&line, &end));
        if (end) {
            // Catches a LIST that stops short: three UIDLs and two sizes end with i at 2.
            if (haveUidls && i != messages->Size())
                return Malformed("UIDL and LIST name different messages");
            return {};
        }
        if (!haveUidls && messages->Size() >= kMaxMessages)
            return Malformed("bad LIST line");
        const auto [number, rest] = TRY(SplitNumbered(line, "bad LIST line"));
        int64_t size = 0;
        // Anything after the size is allowed (RFC 1939 leaves it open).
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
        // "120 octets" passes as 120; "-5", an empty rest or a number beyond int64 does not.
        if (ec != std::errc() || p == rest.data() || size < 0)
            return Malformed("bad LIST line");
        // With UIDLs, line i must carry entry i's number: UIDLs for 1, 2, 4 and a LIST of 1, 3
        // fail at i = 1. The bound is tested first so that Number(i) is not asked past the end.
        // Without UIDLs, the numbers need only rise.
        if (haveUidls ? i >= messages->Size() || messages->Number(i) != number
                      : !messages->Empty() && number <= messages->Number(messages->Size() - 1))
            return haveUidls ? Malformed("UIDL and LIST name different messages")
                             : Malformed("bad LIST line");
        // The sizes are added up for progress and the fetch's time bound.
        if (__builtin_add_overflow(total, size, &total))
            return Malformed("LIST sizes add up beyond any mailbox");
        if (haveUidls)
            messages->SetBytes(i, size);
        else
            messages->Add(number, size, {});
    }
}

// Reads the answer to one RETR that the caller has sent. A -ERR returns before the consumer is
// given anything.
Outcome Pop3Session::ReadRetr(BodyConsumer& consumer)
{
    TRY(ReadSimple());
    int64_t bytes = 0;
    if (ReadResult body = reader_.ReadBody(consumer, &bytes); !body)
        return ReadFailure(body.Failure());
    return {};
}

Outcome Pop3Session::ReadSimple(Reply* out)
{
    Reply reply;
    TRY(ReadReply(&reply));
    if (!reply.ok)
        return Refused(FetchStatus::ServerUnavailable, reply.text);
    // *out is written only on +OK; a refusal's text travels in the Failure.
    if (out != nullptr)
        *out = std::move(reply);
    return {};
}

// The caller must have read the replies to its RETRs and DELEs first. A failure here leaves it
// uncertain whether the server carried out the deletions.
Outcome Pop3Session::Quit()
{
    TRY(Send("QUIT\r\n"));
    return ReadSimple();
}

}  // namespace mail::pop3
