// Finding a display before Qt looks for one: Qt aborts the process when its
// platform plugin cannot start, and the program must rather say why and end.
#include "QtBackend.h"
#include "X11Stacking.h"

#include <QFileInfo>
#include <QLibraryInfo>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace display::qt {

namespace {

std::string_view Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// The platform names Qt would try for QT_QPA_PLATFORM: a ';'-separated list
// of fallbacks, each "name" or "name:options".
std::vector<std::string> PlatformCandidates(std::string_view setting) {
    std::vector<std::string> names;
    while (!setting.empty()) {
        const size_t end = setting.find(';');
        std::string_view entry = setting.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty()) names.emplace_back(entry);
        if (end == std::string_view::npos) break;
        setting.remove_prefix(end + 1);
    }
    return names;
}

bool PluginInstalled(const std::string& platform) {
    // Extra plugin directories may hold it; only the default one is searched.
    if (!Env("QT_PLUGIN_PATH").empty() || !Env("QT_QPA_PLATFORM_PLUGIN_PATH").empty()) return true;
    const QString file = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libq") +
                         QString::fromStdString(platform) + QStringLiteral(".so");
    return QFileInfo::exists(file);
}

bool WaylandSocketExists() {
    const std::string_view name = Env("WAYLAND_DISPLAY");
    if (name.empty()) return false;
    if (name.front() == '/') return QFileInfo::exists(QString::fromUtf8(name.data(), qsizetype(name.size())));
    const std::string_view runtime = Env("XDG_RUNTIME_DIR");
    return !runtime.empty() &&
           QFileInfo::exists(QString::fromUtf8(runtime.data(), qsizetype(runtime.size())) + QLatin1Char('/') +
                             QString::fromUtf8(name.data(), qsizetype(name.size())));
}

// Whether `platform` can start here; otherwise *why says what is missing.
bool PlatformUsable(const std::string& platform, std::string* why) {
    if (!PluginInstalled(platform)) {
        *why = "corvane: the Qt platform plugin \"" + platform + "\" is not installed";
        return false;
    }
    if (platform == "xcb") return CanOpenX11Display(why);
    if (platform == "wayland" && !WaylandSocketExists()) {
        *why = "corvane: cannot reach the Wayland display";
        return false;
    }
    return true;
}

// Picks the platform to start, or returns "" with *why set.
std::string ChoosePlatform(std::string* why) {
    std::vector<std::string> candidates = PlatformCandidates(Env("QT_QPA_PLATFORM"));
    if (candidates.empty()) {
        if (!Env("WAYLAND_DISPLAY").empty()) candidates.emplace_back("wayland");
        if (!Env("DISPLAY").empty()) candidates.emplace_back("xcb");
    }
    if (candidates.empty()) {
        *why = "corvane: no display (DISPLAY and WAYLAND_DISPLAY are unset); run it in a desktop session";
        return {};
    }
    for (const std::string& platform : candidates)
        if (PlatformUsable(platform, why)) return platform;
    return {};
}

// QApplication keeps references to its arguments for its whole life.
int gArgc = 3;
char gProgram[] = "corvane";
char gPlatformOption[] = "-platform";
char gPlatform[64] = "";
char* gArgv[] = {gProgram, gPlatformOption, gPlatform, nullptr};

}  // namespace

std::unique_ptr<Display> Create(std::string* why) {
    std::string reason;
    const std::string platform = ChoosePlatform(&reason);
    if (platform.size() >= sizeof gPlatform) reason = "corvane: the Qt platform's name is too long";
    if (platform.empty() || platform.size() >= sizeof gPlatform) {
        if (why != nullptr) *why = reason;
        return nullptr;
    }
    // Start exactly the platform that was checked.
    platform.copy(gPlatform, sizeof gPlatform - 1);
    auto app = std::make_unique<QApplication>(gArgc, gArgv);
    // Windows close when the program says so, and the loop ends likewise.
    app->setQuitOnLastWindowClosed(false);
    std::atexit(&Backend::NoteProcessExit);
    std::unique_ptr<CommandQueue> queue = CommandQueue::Make(why);
    if (queue == nullptr) return nullptr;
    return std::make_unique<Backend>(std::move(app), std::move(queue));
}

}  // namespace display::qt
