#pragma once
// The benchmark's messages and the check that every fetcher delivered each
// of them exactly once, byte for byte.

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Message `index` of about `bytes` bytes (LF line ends). Its body holds
// lines that a POP3 server must dot-stuff (".", "..", ".x") and lines that
// an mbox writer would quote ("From ..."), so a fetcher that un-stuffs or
// quotes wrongly is caught.
std::string MakeMessage(int index, size_t bytes);

// Checks that the regular files below `dir` (recursively) are exactly the
// messages 0 .. count-1 made with `bytes`, each once. Header lines that a
// fetcher puts before the message (fetchmail's Received:) are allowed when
// `prefixedHeaders` is set. Returns an empty string, or what is wrong.
std::string VerifyDelivered(const std::string& dir, int count, size_t bytes, bool prefixedHeaders);
// How an mbox server changes the messages, as VerifyDelivered expects them
// from now on: the body's "From " lines quoted with '>' (popa3d,
// solid-pop3d), and the blank line that ends an mbox entry served as the
// message's last line (solid-pop3d).
struct MboxChanges {
    bool quoted = false;
    bool blankLineKept = false;
    // Headers the server adds (Cyrus's delivery trace, mailutils' X-UIDL):
    // taken out of what was fetched before the comparison.
    std::vector<std::string> addedHeaders;
};
void ExpectMboxChanges(MboxChanges changes);

// Checks that the mboxrd file `path` holds exactly those messages, each
// once: split at its "From " lines, one '>' taken off every ">*From " line,
// the blank line that ends each message dropped.
std::string VerifyMbox(const std::string& path, int count, size_t bytes);

}  // namespace bench
