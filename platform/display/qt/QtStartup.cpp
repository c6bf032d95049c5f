// Finding a display before Qt looks for one: Qt aborts the process when its
// platform plugin cannot start, and the program must rather say why and end.
#include "QtBackend.h"
#include "X11Stacking.h"

#include <QFileInfo>
#include <QLibraryInfo>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace display::qt {

namespace {

std::string_view Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// The platform names Qt would try for QT_QPA_PLATFORM: a ';'-separated list
// of fallbacks, each "name" or "name:options".
std::vector<std::string> PlatformCandidates(std::string_view setting)
{
    std::vector<std::string> names;
    while (!setting.empty()) {
        const size_t end = setting.find(';');
        std::string_view entry = setting.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty())
            names.emplace_back(entry);
        if (end == std::string_view::npos)
            break;
        setting.remove_prefix(end + 1);
    }
    return names;
}

// The files that can serve `platform`: most platforms have one plugin named
// after them; "wayland" is served by either of Qt's Wayland plugins (the EGL
// one and the generic, shared-memory one, as Debian's qt6-wayland has them).
std::vector<std::string> PluginFiles(const std::string& platform)
{
    if (platform == "wayland")
        return {"libqwayland-egl.so", "libqwayland-generic.so"};
    if (platform == "wayland-egl")
        return {"libqwayland-egl.so"};
    return {"libq" + platform + ".so"};
}

bool PluginInstalled(const std::string& platform)
{
    // Extra plugin directories may hold it; only the default one is searched.
    if (!Env("QT_PLUGIN_PATH").empty() || !Env("QT_QPA_PLATFORM_PLUGIN_PATH").empty())
        return true;
    const QString dir = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/");
    for (const std::string& file : PluginFiles(platform))
        if (QFileInfo::exists(dir + QString::fromStdString(file)))
            return true;
    return false;
}

bool WaylandSocketExists()
{
    const std::string_view name = Env("WAYLAND_DISPLAY");
    if (name.empty())
        return false;
    if (name.front() == '/')
        return QFileInfo::exists(QString::fromUtf8(name.data(), qsizetype(name.size())));
    const std::string_view runtime = Env("XDG_RUNTIME_DIR");
    return !runtime.empty() &&
           QFileInfo::exists(QString::fromUtf8(runtime.data(), qsizetype(runtime.size())) + QLatin1Char('/') +
                             QString::fromUtf8(name.data(), qsizetype(name.size())));
}

// Whether `platform` can start here; otherwise the error says what is missing.
posix::Result<> PlatformUsable(const std::string& platform)
{
    if (!PluginInstalled(platform))
        return posix::Error(ENOENT, "corvane: the Qt platform plugin \"" + platform + "\" is not installed");
    if (platform == "xcb")
        return CanOpenX11Display();
    if (platform == "wayland" && !WaylandSocketExists())
        return posix::Error(ENXIO, "corvane: cannot reach the Wayland display");
    return {};
}

// Picks the platform to start.
posix::Result<std::string> ChoosePlatform()
{
    std::vector<std::string> candidates = PlatformCandidates(Env("QT_QPA_PLATFORM"));
    if (candidates.empty()) {
        if (!Env("WAYLAND_DISPLAY").empty())
            candidates.emplace_back("wayland");
        if (!Env("DISPLAY").empty())
            candidates.emplace_back("xcb");
    }
    if (candidates.empty())
        return posix::Error(
            ENXIO,
            "corvane: no display (DISPLAY and WAYLAND_DISPLAY are unset); run it in a desktop session");
    posix::Result<> usable = posix::Error(ENXIO);
    for (const std::string& platform : candidates) {
        usable = PlatformUsable(platform);
        if (usable)
            return platform;
    }
    return usable.TakeFailure();
}

// QApplication keeps references to its arguments for its whole life.
int gArgc = 3;
char gProgram[] = "corvane";
char gPlatformOption[] = "-platform";
char gPlatform[64] = "";
char* gArgv[] = {gProgram, gPlatformOption, gPlatform, nullptr};

}  // namespace

posix::Result<std::unique_ptr<Display>> Create()
{
    posix::Result<std::string> chosen = ChoosePlatform();
    if (!chosen)
        return chosen.TakeFailure();
    const std::string platform = chosen.TakeValue();
    if (platform.size() >= sizeof gPlatform)
        return posix::Error(ENAMETOOLONG, "corvane: the Qt platform's name is too long");
    // Start exactly the platform that was checked.
    platform.copy(gPlatform, sizeof gPlatform - 1);
    auto app = std::make_unique<QApplication>(gArgc, gArgv);
    // Windows close when the program says so, and the loop ends likewise.
    app->setQuitOnLastWindowClosed(false);
    std::atexit(&Backend::NoteProcessExit);
    posix::Result<std::unique_ptr<CommandQueue>> queue = CommandQueue::Make();
    if (!queue)
        return queue.TakeFailure();
    return std::unique_ptr<Display>(std::make_unique<Backend>(std::move(app), queue.TakeValue()));
}

}  // namespace display::qt
