/*
 * Starts a Dovecot fixture and adds one fixed account to it. The returned Server holds ports and a
 * CA path taken from that instance, so the fixture must outlive its use.
 */
#include "BenchDovecot.h"

#include <cstdio>

namespace bench {

std::unique_ptr<fixture::Dovecot> StartDovecot(const fixture::DovecotOptions& options)
{
    std::string error;
    auto dovecot = fixture::Dovecot::Start(&error, options);
    if (!dovecot)
        std::fprintf(stderr, "bench: dovecot: %s\n", error.c_str());
    return dovecot;
}

Server AddBenchUser(fixture::Dovecot& dovecot, const std::string& address)
{
    Server server{address, dovecot.Pop3Port(), dovecot.Pop3sPort(), dovecot.CaFile(),
                  "bench", "bench-password"};
    dovecot.AddUser(server.user, server.password);
    return server;
}

}  // namespace bench
