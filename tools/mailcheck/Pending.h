#pragma once
// mailcheck --pending: where mail that no move has taken out of the
// platform inbox waits, whose it is and why it stayed, one line per
// mailbox (mail/deliver/Move.h), e.g.
//   /home/u/.local/share/corvane/root/home/mail/in: 3 messages of
//   carl@pop.example.org, for ~/Mail/carl: not a directory
// Standard output; the status is kExitOk when nothing waits, kExitFailed
// when something does.

namespace mailcheck {

[[nodiscard]] int ShowPending();

}  // namespace mailcheck
