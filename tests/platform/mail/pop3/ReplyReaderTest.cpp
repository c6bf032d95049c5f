// The reply reader over input that arrives in pieces of every size, so that
// each boundary (a split CRLF, a lone dot, ".\r" at a chunk's end) is hit.
#include "ReplyReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

using mail::pop3::InputBuffer;
using mail::pop3::IoError;
using mail::pop3::IoResult;
using mail::pop3::ReadError;
using mail::pop3::ReadResult;
using mail::pop3::ReplyReader;

// The read's error, or nothing when it succeeded: comparable in a table.
std::optional<ReadError> ErrorOf(const ReadResult& result)
{
    // A successful result has no Failure() to read, so success is tested first and becomes
    // nullopt.
    if (result)
        return std::nullopt;
    return result.Failure();
}

// Feeds the reader from a string, at most chunk_ bytes per Fill(), and reports Closed once the
// string is used up. Where the pieces break therefore depends on the chunk size alone.
class ChunkedSource final : public mail::pop3::Source {
public:
    ChunkedSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    InputBuffer& In() override { return in_; }
    IoResult Fill() override
    {
        if (offset_ == data_.size())
            return IoError::Closed;
        // With chunk 7 and the 11 bytes of "+OK 2 320\r\n", the calls add 7 and then 4 bytes, and
        // the next one finds the end.
        size_t n = std::min({chunk_, data_.size() - offset_, in_.MakeRoom()});
        // Data is still left here, so zero means a full buffer or a chunk size of zero. Success
        // without new bytes could keep a caller filling forever.
        if (n == 0)
            return IoError::Failed;
        std::memcpy(in_.Tail(), data_.data() + offset_, n);
        in_.Received(n);
        offset_ += n;
        return {};
    }

private:
    std::string data_;
    size_t chunk_;
    size_t offset_ = 0;
    InputBuffer in_{64 * 1024};
};

// Joins the decoded pieces, so that the result can be compared however the reader split them.
class Collect final : public mail::pop3::BodyConsumer {
public:
    bool Chunk(const char* data, size_t length) override
    {
        bytes.append(data, length);
        return true;
    }
    std::string bytes;
};

TEST(ReplyReader, DecodesBodiesWhateverTheChunking)
{
    struct Case {
        std::string wire;  // the body as sent, with its terminator, then the next reply
        std::string body;
    };
    // A line's first dot goes when more follows it, and CRLF becomes LF, so "..x\r\n" gives
    // ".x\n". A CR that is not directly before LF stays: "\r\r\n" gives "\r\n". A bare LF also
    // ends a line, even the terminator's. The NUL row gives its lengths, 10 and 6, because a
    // string built from a plain literal would stop at the NUL.
    const Case cases[] = {
        {".\r\n", ""},
        {"\r\n.\r\n", "\n"},
        {"..\r\n.\r\n", ".\n"},
        {"..x\r\n.\r\n", ".x\n"},
        {"...\r\n.\r\n", "..\n"},
        {"a\r\n..\r\n.\r\n", "a\n.\n"},
        {"a\r\n.. b\r\n..\r\n.\r\n", "a\n. b\n.\n"},
        {"a\rb\r\n\r\r\n.\r\n", "a\rb\n\r\n"},
        {"lf only\n.\n", "lf only\n"},
        {std::string("nul\0\xff\r\n.\r\n", 10), std::string("nul\0\xff\n", 6)},
        {"x.\r\n.y\r\n.\r\n", "x.\ny\n"},
    };
    for (const Case& c : cases) {
        // The reply after the body shows whether the reader took too much or left part of the
        // terminator behind.
        const std::string wire = c.wire + "+OK next\r\n";
        // Size 1 splits between all neighbouring bytes; the last size delivers the whole wire in
        // one Fill(). For the first case that is 1 to 13.
        for (size_t chunk = 1; chunk <= wire.size(); ++chunk) {
            ChunkedSource source(wire, chunk);
            ReplyReader reader(source);
            Collect collect;
            // Starts at -1 so that a count left unset fails even for the empty body, whose size is
            // 0.
            int64_t bytes = -1;
            ASSERT_TRUE(reader.ReadBody(collect, &bytes).Ok()) << c.wire << " / " << chunk;
            EXPECT_EQ(collect.bytes, c.body) << "chunk " << chunk;
            // The count is of decoded bytes: "..x\r\n.\r\n" is 8 bytes on the wire but counts as
            // 3.
            EXPECT_EQ(bytes, static_cast<int64_t>(c.body.size()));
            // The reader stops exactly at the terminator.
            mail::pop3::Reply next;
            ASSERT_TRUE(reader.ReadReply(&next).Ok()) << c.wire << " / " << chunk;
            EXPECT_EQ(next.text, "next");
        }
    }
}

TEST(ReplyReader, ParsesStatusLinesAndCodes)
{
    struct Case {
        std::string line;
        std::optional<ReadError> error;  // none: the read succeeds
        bool ok;
        std::string text;
        std::string code;
    };
    // A code is the bracketed word at the start of the text. It is raised to upper case while the
    // text keeps its spelling, and without the closing bracket there is none. "+OKAY" shows that
    // the status word must end after "+OK". The last row has no line end, so the length limit must
    // act before one arrives.
    const Case cases[] = {
        {"+OK\r\n", std::nullopt, true, "", ""},
        {"+OK 2 320\r\n", std::nullopt, true, "2 320", ""},
        {"-ERR [IN-USE] locked\r\n", std::nullopt, false, "[IN-USE] locked", "IN-USE"},
        {"-ERR [sys/temp] later\r\n", std::nullopt, false, "[sys/temp] later", "SYS/TEMP"},
        {"-ERR [AUTH\r\n", std::nullopt, false, "[AUTH", ""},
        {"-ERR\n", std::nullopt, false, "", ""},
        {"+OKAY\r\n", ReadError::Malformed, false, "", ""},
        {"* OK imap\r\n", ReadError::Malformed, false, "", ""},
        {"", ReadError::Closed, false, "", ""},
        {"+OK no line end", ReadError::Closed, false, "", ""},
        {"+OK " + std::string(mail::pop3::kMaxReplyLineBytes, 'x') + "\r\n", ReadError::TooLong, false, "",
         ""},
        {"+OK " + std::string(mail::pop3::kMaxReplyLineBytes, 'x'), ReadError::TooLong, false, "", ""},
    };
    for (const Case& c : cases) {
        ChunkedSource source(c.line, 7);
        ReplyReader reader(source);
        mail::pop3::Reply reply;
        // The overlong lines are cut to 40 characters in the failure message.
        ASSERT_EQ(ErrorOf(reader.ReadReply(&reply)), c.error) << c.line.substr(0, 40);
        // After an error the other columns are fillers, so the reply is not compared.
        if (c.error)
            continue;
        EXPECT_EQ(reply.ok, c.ok) << c.line;
        EXPECT_EQ(reply.text, c.text) << c.line;
        EXPECT_EQ(reply.code, c.code) << c.line;
    }
}

TEST(ReplyReader, ListingsAreUnstuffedAndEndAtTheDot)
{
    // Pieces of 3 break the first CRLF ("1 a", "aa\r", "\n..") and cut the terminator after its
    // dot.
    ChunkedSource source("1 aaa\r\n..odd\r\n.\r\n+OK\r\n", 3);
    ReplyReader reader(source);
    std::vector<std::string> lines;
    for (;;) {
        std::string line;
        bool end = false;
        // ASSERT leaves the test on a failed read; an EXPECT here could loop without end.
        ASSERT_TRUE(reader.ReadListLine(&line, &end).Ok());
        if (end)
            break;
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"1 aaa", ".odd"}));
}

TEST(ReplyReader, BodyCutOffIsNotAMessage)
{
    // The cuts fall after a whole line, after the dot, between the dot's CR and LF, and inside a
    // line. Without a complete terminator the read has to end in Closed, even where the text so
    // far looks whole.
    for (const std::string wire : {"abc\r\n", "abc\r\n.", "abc\r\n.\r", "abc"}) {
        ChunkedSource source(wire, 2);
        ReplyReader reader(source);
        Collect collect;
        int64_t bytes = 0;
        EXPECT_EQ(ErrorOf(reader.ReadBody(collect, &bytes)), ReadError::Closed) << wire;
    }
}

}  // namespace
