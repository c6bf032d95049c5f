#pragma once
// The password that mailcheck takes from standard input: the first line,
// never an argument or the environment, so that it shows in no process
// listing. On a terminal it is asked for on standard error and read
// without echo, and the terminal gets its echo back whatever happens:
// Ctrl-C or SIGTERM at the prompt restores it before they end mailcheck.

#include <cstddef>
#include <string>

namespace mailcheck {

enum class PasswordRead {
    Got,      // the line is in the field
    Missing,  // standard input ended before a line
    TooLong,  // the line does not fit the field
};

// Reads the first line of standard input (its LF or CR LF dropped) into
// `field`, `width` bytes with the terminator, which it leaves zeroed unless
// Got. `prompt` is shown first when standard input is a terminal. Every
// copy of the line but the field is wiped. Main thread, before any other
// thread handles SIGINT or SIGTERM.
[[nodiscard]] PasswordRead ReadPassword(char* field, size_t width, const std::string& prompt);

// Reads a password as above ("Password for NAME: ") and stores it in the
// desktop's keyring as the item with service "corvane", `user` and
// `server` (the account's server field as it stands), which the daemon
// takes for an account whose password is empty. Says on standard error
// what became of it. Returns mailcheck's exit status.
int StorePassword(const std::string& name, const std::string& user, const std::string& server);

}  // namespace mailcheck
