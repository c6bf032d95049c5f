// LMTP (RFC 2033) as a destination. The session:
//   greeting 220                 the server is ready
//   LHLO <our host name>         250 with its extensions: PIPELINING,
//                                8BITMIME, CHUNKING are used where offered
//   per message:
//     MAIL FROM:<sender>         the Return-Path's address, BODY=8BITMIME
//                                where offered; 2xx
//     RCPT TO:<recipient>        2xx
//     DATA, 354, the dot-stuffed body, "."   or, with CHUNKING and
//     BDAT n [LAST] per piece                PIPELINING, the bytes as they are
//     the recipient's reply      250: delivered; 4xx: stays, temporary;
//                                5xx: stays, refused; the server's words kept
//     RSET                       after a transaction that failed
//   QUIT                         when the destination goes away
//
// Each Deliver() waits for its own message's final reply, so a refused
// message stays alone and no neighbour of it is ever delivered twice; with
// PIPELINING the envelope and the body go out together, and with CHUNKING
// too that is one round trip a message. Commit() then has nothing left.
// Every read and write has options.timeout; a connection that fails or
// stalls in a transaction is dropped (the server discards a transaction it
// did not see end) and every later Deliver() fails at once.

#include "Envelope.h"
#include "LmtpWire.h"

#include <mail/deliver/Destination.h>
#include <posix/Files.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

namespace mail::deliver {

namespace {

using detail::LmtpReply;

// BDAT pieces: large enough that the command lines cost nothing, small
// enough to hold two in memory for a message of any size.
constexpr size_t kPieceBytes = 256 * 1024;
// A huge message's pieces are answered as they go; we read those replies
// once this many are due, so the server never blocks writing them while we
// block writing to it.
constexpr size_t kMaxUnansweredPieces = 16;
// QUIT is a courtesy: the destination's owner does not wait long for it.
constexpr std::chrono::seconds kQuitTimeout{5};

// Our host name for LHLO: the letters, digits, dots and dashes of it.
std::string HostName()
{
    char name[256] = {};
    std::string host;
    if (gethostname(name, sizeof name - 1) == 0)
        for (const char* p = name; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-')
                host += *p;
    return host.empty() ? "localhost" : host;
}

bool IsAddress(std::string_view text)
{
    return !text.empty() && text.size() <= kMaxSenderBytes &&
           std::none_of(text.begin(), text.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u <= ' ' || u == 0x7f || c == '<' || c == '>';
           });
}

Failure Refused(const std::string& step, const LmtpReply& reply)
{
    return Failure{"the LMTP server refused " + step + " (" + std::to_string(reply.code) + ")", reply.Text(),
                   reply.code < 500};
}

struct Extensions {
    bool pipelining = false;
    bool eightBit = false;
    bool chunking = false;
};

Extensions ExtensionsOf(const LmtpReply& lhlo)
{
    Extensions found;
    for (size_t i = 1; i < lhlo.lines.size(); ++i) {
        std::string word = lhlo.lines[i].substr(0, lhlo.lines[i].find(' '));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        found.pipelining |= word == "PIPELINING";
        found.eightBit |= word == "8BITMIME";
        found.chunking |= word == "CHUNKING";
    }
    return found;
}

class LmtpDestination final : public Destination {
public:
    LmtpDestination(detail::LmtpWire wire, std::string recipient, std::chrono::seconds timeout)
        : wire_(std::move(wire)), recipient_(std::move(recipient)), timeout_(timeout)
    {
    }
    ~LmtpDestination() override;

    Result<> Greet();
    Result<> Deliver(const Message& message) override;
    // Every Ok of Deliver() was a 250 for the recipient: durable already.
    Result<> Commit() override { return {}; }

private:
    posix::Deadline Soon() const { return posix::Deadline::In(timeout_); }
    Failure Lost(const posix::Error& error);
    std::optional<Failure> Send(std::string_view bytes);
    std::optional<Failure> Read(LmtpReply* reply);
    std::vector<std::string> Envelope(int fd) const;
    Result<> Transaction(int fd);
    Result<> ByData(int fd, const std::vector<std::string>& envelope);
    Result<> ByChunks(int fd, const std::vector<std::string>& envelope);
    std::optional<Failure> SendBody(int fd, std::string prefix, size_t* pieces,
                                    std::vector<LmtpReply>* replies);
    std::optional<Failure> ReadReplies(size_t count, std::vector<LmtpReply>* replies);
    void Reset();

    detail::LmtpWire wire_;
    std::string recipient_;
    std::chrono::seconds timeout_;
    Extensions extensions_;
    bool lost_ = false;
};

LmtpDestination::~LmtpDestination()
{
    if (lost_)
        return;
    const posix::Deadline deadline =
        posix::Deadline::In(std::min<std::chrono::seconds>(timeout_, kQuitTimeout));
    if (wire_.Send("QUIT\r\n", deadline))
        (void)wire_.Read(deadline);
}

Failure LmtpDestination::Lost(const posix::Error& error)
{
    lost_ = true;
    return Failure{"the LMTP connection failed: " + error.Message(), {}, true};
}

std::optional<Failure> LmtpDestination::Send(std::string_view bytes)
{
    if (posix::Result<> sent = wire_.Send(bytes, Soon()); !sent)
        return Lost(
            posix::Error(sent.Failure().code, "cannot send to the LMTP server: " + sent.Failure().Message()));
    return std::nullopt;
}

std::optional<Failure> LmtpDestination::Read(LmtpReply* reply)
{
    posix::Result<LmtpReply> read = wire_.Read(Soon());
    if (!read)
        return Lost(read.Failure());
    *reply = read.TakeValue();
    return std::nullopt;
}

Result<> LmtpDestination::Greet()
{
    LmtpReply reply;
    if (std::optional<Failure> failed = Read(&reply))
        return *failed;
    if (reply.code != 220) {
        lost_ = true;  // a server that will not talk closes; no QUIT then
        return Refused("the connection", reply);
    }
    if (std::optional<Failure> failed = Send("LHLO " + HostName() + "\r\n"))
        return *failed;
    if (std::optional<Failure> failed = Read(&reply))
        return *failed;
    if (reply.code != 250)
        return Refused("LHLO", reply);
    extensions_ = ExtensionsOf(reply);
    return {};
}

std::vector<std::string> LmtpDestination::Envelope(int fd) const
{
    std::string mail = "MAIL FROM:<" + EnvelopeSender(fd) + ">";
    if (extensions_.eightBit)
        mail += " BODY=8BITMIME";
    return {mail + "\r\n", "RCPT TO:<" + recipient_ + ">\r\n"};
}

Result<> LmtpDestination::Deliver(const Message& message)
{
    if (lost_)
        return Failure{"the LMTP connection is lost", {}, true};
    const std::string name(message.name);
    posix::Result<posix::UniqueFd> file = posix::OpenToRead(message.inboxDir, name);
    if (!file)
        return Failure{"cannot open " + name + ": " + std::strerror(file.Failure().code), {}, true};
    Result<> done = Transaction(file.Value().Get());
    if (!done && !lost_)
        Reset();
    return done;
}

// After a failed transaction. A server that will not reset cannot take the
// next message safely: the destination is lost then.
void LmtpDestination::Reset()
{
    LmtpReply reply;
    if (Send("RSET\r\n") || Read(&reply))
        return;  // lost already
    if (reply.code != 250)
        lost_ = true;
}

Result<> LmtpDestination::Transaction(int fd)
{
    const std::vector<std::string> envelope = Envelope(fd);
    if (extensions_.pipelining && extensions_.chunking)
        return ByChunks(fd, envelope);
    return ByData(fd, envelope);
}

// The first reply that is not a success decides; the last must be `last`
// (354 for DATA, 250 for the message). `first` is the step of replies[0]:
// 0 MAIL, 1 RCPT, 2 and on the message.
Result<> Judge(const std::vector<LmtpReply>& replies, int last, size_t first = 0)
{
    static const char* const kSteps[] = {"the sender", "the recipient"};
    for (size_t i = 0; i < replies.size(); ++i) {
        if (i + 1 == replies.size() ? replies[i].code != last : replies[i].code / 100 != 2)
            return Refused(first + i < 2 ? kSteps[first + i] : "the message", replies[i]);
    }
    return {};
}

std::optional<Failure> LmtpDestination::ReadReplies(size_t count, std::vector<LmtpReply>* replies)
{
    while (replies->size() < count) {
        if (std::optional<Failure> failed = Read(&replies->emplace_back()))
            return failed;
    }
    return std::nullopt;
}

Result<> LmtpDestination::ByData(int fd, const std::vector<std::string>& envelope)
{
    const std::string commands[] = {envelope[0], envelope[1], "DATA\r\n"};
    std::vector<LmtpReply> replies;
    if (extensions_.pipelining) {
        if (std::optional<Failure> failed = Send(commands[0] + commands[1] + commands[2]))
            return *failed;
        if (std::optional<Failure> failed = ReadReplies(3, &replies))
            return *failed;
    } else {
        for (const std::string& command : commands) {
            if (std::optional<Failure> failed = Send(command))
                return *failed;
            if (std::optional<Failure> failed = ReadReplies(replies.size() + 1, &replies))
                return *failed;
            if (replies.back().code / 100 != 2 && replies.back().code != 354)
                break;
        }
    }
    if (Result<> ready = Judge(replies, 354); !ready)
        return ready;
    replies.clear();
    if (std::optional<Failure> failed = SendBody(fd, {}, nullptr, nullptr))
        return *failed;
    if (std::optional<Failure> failed = ReadReplies(1, &replies))
        return *failed;
    return Judge(replies, 250, 2);
}

// Envelope and pieces go out at once; then one reply each.
Result<> LmtpDestination::ByChunks(int fd, const std::vector<std::string>& envelope)
{
    std::vector<LmtpReply> replies;
    size_t pieces = 0;
    if (std::optional<Failure> failed = SendBody(fd, envelope[0] + envelope[1], &pieces, &replies))
        return *failed;
    if (std::optional<Failure> failed = ReadReplies(2 + pieces, &replies))
        return *failed;
    return Judge(replies, 250);
}

// Sends the message after `prefix`: as BDAT pieces when `replies` is given
// (counted in *pieces, their replies read once too many are unanswered),
// else as DATA's dot-stuffed body and its end.
std::optional<Failure> LmtpDestination::SendBody(int fd, std::string prefix, size_t* pieces,
                                                 std::vector<LmtpReply>* replies)
{
    const auto unreadable = [](const posix::Error& error) {
        return posix::Error(error.code, std::string("cannot read the message: ") + std::strerror(error.code));
    };
    posix::Result<struct stat> st = posix::StatOf(fd);
    if (!st)
        return Lost(unreadable(st.Failure()));
    const off_t size = st.Value().st_size;
    const bool chunks = replies != nullptr;
    detail::LmtpBody body(!chunks);
    std::string piece(kPieceBytes, '\0');
    std::string wire = std::move(prefix);
    for (off_t offset = 0;;) {
        posix::Result<size_t> pieceRead = posix::ReadSomeAt(fd, piece, offset);
        if (!pieceRead)
            return Lost(unreadable(pieceRead.Failure()));
        const size_t got = pieceRead.Value();
        offset += static_cast<off_t>(got);
        const bool last = got == 0 || offset >= size;
        if (chunks) {
            std::string encoded;
            body.Encode(std::string_view(piece.data(), got), &encoded);
            wire += "BDAT " + std::to_string(encoded.size()) + (last ? " LAST\r\n" : "\r\n") + encoded;
            ++*pieces;
        } else {
            body.Encode(std::string_view(piece.data(), got), &wire);
            if (last)
                body.FinishData(&wire);
        }
        if (std::optional<Failure> failed = Send(wire))
            return failed;
        wire.clear();
        if (last)
            return std::nullopt;
        if (chunks && 2 + *pieces - replies->size() > kMaxUnansweredPieces)
            if (std::optional<Failure> failed = ReadReplies(2 + *pieces - kMaxUnansweredPieces, replies))
                return failed;
    }
}

}  // namespace

Result<std::unique_ptr<Destination>> OpenLmtp(const std::string& where, const Options& options)
{
    const std::string recipient = detail::RecipientOf(options.recipient);
    if (!IsAddress(recipient))
        return Failure{"the LMTP recipient is not an address", {}, false};
    posix::Result<detail::LmtpWire> wire =
        detail::LmtpWire::Connect(where, posix::Deadline::In(options.timeout));
    if (!wire)
        return Failure{"cannot reach the LMTP server " + where + ": " + wire.Failure().Message(), {}, true};
    auto destination = std::make_unique<LmtpDestination>(wire.TakeValue(), recipient, options.timeout);
    if (Result<> greeted = destination->Greet(); !greeted)
        return greeted.TakeFailure();
    return std::unique_ptr<Destination>(std::move(destination));
}

}  // namespace mail::deliver
