// Finding no display: Create must say why and return, before Qt gets the
// chance to abort the process.
#include <display/qt/QtDisplay.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace display::qt {
namespace {

// Sets or unsets an environment variable for the scope, then restores it.
class ScopedEnv {
public:
    // A null value unsets the variable. The old value is copied because setenv may invalidate the
    // pointer from getenv; the name is kept as a pointer and must outlive this object.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Empty when the variable was unset, which differs from set to an empty string; the destructor
    // then unsets it again.
    std::optional<std::string> old_;
};

// A display number nobody serves here.
std::string UnusedDisplay()
{
    for (int number = 90; number < 1000; ++number) {
        struct stat info;
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        // A number counts as unused when it has neither a socket nor a lock file. If 90 has just a
        // lock file, the search goes on and may return ":91".
        if (stat(socket.c_str(), &info) != 0 && stat(lock.c_str(), &info) != 0)
            return ":" + std::to_string(number);
    }
    return ":999";
}

TEST(QtStartup, NoReachableDisplayIsReportedNotFatal)
{
    const std::string unused = UnusedDisplay();
    struct Case {
        const char* platform;
        const char* x11;
        const char* expected;  // part of the reason
    };
    // The pointers from `unused` stay valid because the string outlives the table. In the last
    // case the missing platform comes first in the list, yet the expected reason is the X
    // display's.
    const Case cases[] = {
        {nullptr, nullptr, "are unset"},
        {nullptr, unused.c_str(), "cannot open the X display"},
        {"xcb", unused.c_str(), "cannot open the X display"},
        {"no-such-platform", nullptr, "\"no-such-platform\" is not installed"},
        {"no-such-platform;xcb:option", unused.c_str(), "cannot open the X display"},
    };
    ScopedEnv noPluginPath("QT_PLUGIN_PATH", nullptr), noPlatformPath("QT_QPA_PLATFORM_PLUGIN_PATH", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QT_QPA_PLATFORM=") + (c.platform ? c.platform : "(unset)") +
                     " DISPLAY=" + (c.x11 ? c.x11 : "(unset)"));
        // Set anew for each case and restored at the end of the iteration, so no case sees
        // another's values. WAYLAND_DISPLAY is unset throughout, which the "are unset" case relies
        // on.
        ScopedEnv platform("QT_QPA_PLATFORM", c.platform), x11("DISPLAY", c.x11),
            wayland("WAYLAND_DISPLAY", nullptr);
        auto created = Create();
        // Stops here if a display was made, because Failure() is read next.
        ASSERT_FALSE(created);
        const std::string why = created.Failure().Message();
        EXPECT_NE(why.find(c.expected), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);  // one line
    }
}

}  // namespace
}  // namespace display::qt
