// mail_daemon [--log FILE] [--exit-when-idle]: fetches POP3 mail for the
// kit's check_for_mail, in the foreground until SIGTERM, SIGINT or SIGHUP.

#include "DaemonServer.h"
#include "DaemonSocket.h"
#include "Log.h"

#include <mail/DaemonProtocol.h>
#include <mail/settings/DaemonSettings.h>
#include <posix/Result.h>
#include <posix/Signals.h>
#include <posix/Undumpable.h>
#include <storage/PlatformPath.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

struct Options {
    std::string logFile;
    bool exitWhenIdle = false;
};

// The options, or the first argument that is none of them.
posix::Result<Options, const char*> ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
            options.logFile = argv[++i];
        else if (std::strcmp(argv[i], "--exit-when-idle") == 0)
            options.exitWhenIdle = true;
        else
            return argv[i];
    }
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    posix::Result<Options, const char*> parsed = ParseOptions(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "usage: %s [--log FILE] [--exit-when-idle]  (runs in the foreground)\n",
                     argv[0]);
        return 2;
    }
    const Options options = parsed.TakeValue();
    posix::MakeUndumpable();  // passwords and tokens pass through this process
    std::signal(SIGPIPE, SIG_IGN);
    // The signals that end the daemon arrive on a descriptor, and no other way.
    posix::Result<posix::UniqueFd> blocked = posix::BlockedSignalsFd({SIGTERM, SIGINT, SIGHUP});
    if (!blocked) {
        mail::daemon::log::Error("cannot set up signal handling");
        return 1;
    }
    posix::UniqueFd signals = blocked.TakeValue();
    if (!options.logFile.empty()) {
        if (posix::Result<> logging = mail::daemon::log::UseFile(options.logFile); !logging)
            mail::daemon::log::Error("cannot log to %s; logging to standard error",
                                     logging.Failure().Message().c_str());
    }

    std::string root = storage::PlatformRoot();
    if (root.empty()) {
        mail::daemon::log::Error("the platform root is unknown (set BEOS_ROOT or HOME)");
        return 1;
    }
    mail::daemon::DaemonSocket socket;
    if (auto opened = socket.Open(); !opened && opened.Failure().alreadyRunning) {
        mail::daemon::log::Info("another mail daemon serves this root; exiting");
        return 0;
    } else if (!opened) {
        mail::daemon::log::Error("%s", opened.Failure().why.c_str());
        return 1;
    }
    // A daemon started on demand (by an application or by systemd) ends
    // when nobody has needed it for a while; one started by hand runs on.
    std::chrono::seconds idleExit{0};
    if (options.exitWhenIdle || socket.Activated()) {
        mail::settings::DaemonSettings settings;
        idleExit = mail::settings::LoadDaemonSettings(&settings).Ok()
                       ? settings.idleExit
                       : mail::settings::DaemonSettings().idleExit;
    }
    mail::daemon::log::Info("serving %s on %s%s", root.c_str(), socket.Path().c_str(),
                            socket.Activated() ? " (socket activation)" : "");
    int status = 0;
    {
        mail::daemon::DaemonServer server(socket, root, idleExit);
        status = server.Run(signals.Get());
    }
    signals.Reset();
    return status;
}
