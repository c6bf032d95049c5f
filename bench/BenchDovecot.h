#pragma once
// The Dovecot that a benchmark fetches from, with the bench user in it: the
// start and the account that every Dovecot benchmark begins with.

#include "BenchTools.h"

#include <DovecotFixture.h>

#include <memory>
#include <string>

namespace bench {

// Starts a Dovecot; nullptr, with the reason on standard error, when it
// cannot start.
std::unique_ptr<fixture::Dovecot> StartDovecot(const fixture::DovecotOptions& options = {});

// Makes the bench user on `dovecot` and says how to reach it at `address`.
Server AddBenchUser(fixture::Dovecot& dovecot, const std::string& address = "127.0.0.1");

}  // namespace bench
