#pragma once
// The mboxrd form of a message, as an mbox destination appends it and as
// it recognises a message appended before: its "From " line, its lines
// with every ">*From " line given one more '>', a final newline where the
// message had none, and the blank line that ends it in the file.

#include <posix/Result.h>

#include <functional>
#include <string>
#include <string_view>

namespace mail::deliver {

// Takes the form a piece at a time; false stops the making.
using Sink = std::function<bool(std::string_view)>;

// Streams `prefix` (the newlines the mbox lacked before the message), the
// "From " line and the quoted message in `fd` (read from offset 0 with
// pread) into `sink`, in pieces of about 64 KiB. Fails with the errno value
// where the file cannot be read, with code 0 where the sink said stop.
[[nodiscard]] posix::Result<> Generate(int fd, std::string_view prefix, std::string_view fromLine,
                                       const Sink& sink);

// "From <sender> <local time>": the envelope sender from Return-Path, else
// MAILER-DAEMON.
[[nodiscard]] std::string FromLine(int fd);

}  // namespace mail::deliver
