#pragma once
// Platform services that come and go with the application: the mail daemon
// is started when an application runs, and its checks are cancelled when
// the application starts to quit.
//
// A service registers itself from a static object in a library of its own
// that the program links (see platform/mail's corvane_mail_service), so the
// build shows which services a program has.

#include <functional>
#include <string>

namespace app {

struct Service {
    std::string name;
    // Called on the application's thread when BApplication::Run starts, before
    // `start`; must not block (it undoes an earlier application's stop).
    std::function<void()> begin;
    // Runs on a thread of its own when BApplication::Run starts, so that a
    // slow start never delays the first window. The thread is named
    // "start <name>" (cut to the system's 15 bytes).
    std::function<void()> start;
    // Called on the application's thread when it starts to quit; must not
    // block. It should make a running start() return soon.
    std::function<void()> stop;
};

// Adds a service for every application of the process. Any thread; call it
// before the application runs (a static registration does).
void RegisterService(Service service);

namespace detail {
// For BApplication: start every service, stop them (once), and wait for the
// start threads to end.
void StartServices();
void StopServices();
void JoinServices();
}  // namespace detail

}  // namespace app
