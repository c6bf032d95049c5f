#pragma once
// Settings for a check of a scripted server: loopback, no TLS, the
// password allowed in the clear, a timeout short enough for a test.

#include <mail/pop3/Fetch.h>

#include <FakePop3Server.h>

#include <chrono>

namespace testsupport {

inline mail::pop3::ServerSettings PlainTo(const FakePop3Server& server,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
{
    mail::pop3::ServerSettings s;
    s.host = "127.0.0.1";
    s.port = server.Port();
    s.tls = mail::pop3::TlsMode::None;
    s.allowPlaintextPassword = true;
    s.timeout = timeout;
    return s;
}

}  // namespace testsupport
