#pragma once
// `mailcheck --all` and `mailcheck --account NAME`: the accounts of an
// account file, checked side by side.

#include "Options.h"

namespace mailcheck {

// Exit statuses.
constexpr int kExitOk = 0;      // every account checked, its mail where it belongs
constexpr int kExitFailed = 1;  // an account's check failed or its mail stayed in the inbox
constexpr int kExitUsage = 2;   // bad arguments, or an account file refused or unreadable

// Reads the file of `options` (refusing one that another user owns or may
// read or change), picks its accounts, has the daemon check them (at most
// options.jobs at once, accounts with the same server and user one after
// the other in file order) and prints the report. Returns the exit status.
// For --account an account whose password is empty in the file takes the
// first line of standard input (asked for without echo on a terminal); with
// none there the daemon takes the keyring's or the password_command's.
int CheckAccountFile(const Options& options);

// mailcheck --store-password --account NAME [FILE]: reads the password of
// the account NAME as ReadPassword does and stores it in the keyring
// (Password.h). Returns the exit status.
int StoreAccountPassword(const Options& options);

}  // namespace mailcheck
