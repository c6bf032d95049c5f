#pragma once
// mailcheck's command line:
//   mailcheck [--device] USER HOST[:PORT]          one account, password on standard input
//   mailcheck --all [--jobs N] [--quiet] [--notify] [FILE]    every account of an account file
//   mailcheck --account NAME [--jobs N] [--quiet] [--notify] [FILE]
//   mailcheck --baseline USER HOST[:PORT] | --baseline --account NAME [FILE]
//     remember every message now on the server as fetched, fetching none
//   mailcheck --pending                            where unmoved mail waits, and why
// FILE is corvane.dat of the current directory when not given. No password
// is ever taken from the command line.

#include <posix/Result.h>

#include <string>

namespace mailcheck {

enum class Mode {
    Single,   // USER HOST, as it always was
    All,      // every account of the file
    Account,  // the one account of the file with that name
    Pending,  // no check: what lies in the platform inbox, whose, and why
};

struct Options {
    Mode mode = Mode::Single;
    std::string user, host;   // Single
    std::string accountName;  // Account
    std::string file;         // All, Account
    int jobs = 0;             // checks at once; 0: as many as the daemon runs at once
    bool quiet = false;
    bool notify = false;         // a desktop notification of the run (Notification.h)
    bool storePassword = false;  // Account: the password into the keyring, no check
    bool device = false;         // Single: an OAuth 2.0 sign-in by device code (DeviceSignIn.h)
    bool baseline = false;       // Single, Account: remember what the server holds, fetch nothing
    bool help = false;
};

// More checks at once than the daemon would ever run (its own bound).
constexpr int kMaxJobs = 64;

// Parses argv[1..argc). A usage error says what is wrong in one line, with
// no usage text.
posix::Result<Options> ParseOptions(int argc, const char* const* argv);

// The usage text, every line ended.
std::string Usage(const char* program);

}  // namespace mailcheck
