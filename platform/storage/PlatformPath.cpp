/*
 * Rewrites paths by their prefix and creates chains of directories. The environment is read anew
 * on each call and nothing is cached, so two calls can give different roots if it changes between
 * them. An empty string means an unknown root, and it passes from DefaultPlatformRoot() through
 * PlatformRoot() up to the callers, who have to test for it. MakeDirectories() takes a host path
 * and does no mapping itself.
 */
#include <storage/PlatformPath.h>

#include <posix/Files.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace storage {

namespace {

constexpr std::string_view kPlatformPrefix = "/BeOS";

std::string EnvOrEmpty(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string StripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A failure of the system for `path`, told with the path's name.
posix::Error About(const std::string& path, const posix::Error& failure)
{
    return posix::Error(failure.code, path + ": " + failure.Message());
}

}  // namespace

std::string PlatformRoot()
{
    std::string root = EnvOrEmpty("BEOS_ROOT");
    if (!root.empty())
        return StripTrailingSlashes(root);
    return DefaultPlatformRoot();
}

std::string DefaultPlatformRoot()
{
    std::string data = EnvOrEmpty("XDG_DATA_HOME");
    // XDG says a relative value is invalid and must be ignored.
    if (data.empty() || data[0] != '/') {
        std::string home = EnvOrEmpty("HOME");
        if (home.empty() || home[0] != '/')
            return {};
        data = StripTrailingSlashes(home) + "/.local/share";
    }
    return StripTrailingSlashes(data) + "/corvane/root";
}

std::string MapPath(std::string_view path)
{
    // The prefix must end at a slash or at the end of the path: "/BeOS" and "/BeOS/home" match,
    // "/BeOSX" does not.
    bool platform = path.substr(0, kPlatformPrefix.size()) == kPlatformPrefix &&
                    (path.size() == kPlatformPrefix.size() || path[kPlatformPrefix.size()] == '/');
    if (!platform)
        return std::string(path);
    std::string root = PlatformRoot();
    // Without this test "/BeOS/home" would become "/home", a directory of the host.
    if (root.empty())
        return {};
    return root + std::string(path.substr(kPlatformPrefix.size()));
}

std::string RootPath(std::string_view relative)
{
    std::string root = PlatformRoot();
    if (root.empty())
        return {};
    if (relative.empty())
        return root;
    return root + "/" + std::string(relative);
}

posix::Result<> MakeDirectories(const std::string& path, unsigned mode)
{
    if (path.empty())
        return posix::Error(ENOENT, "no directory named");
    // Each slash after the first character ends a prefix, as does the end of the path: "/a/b"
    // gives "/a" at 2 and "/a/b" at 4.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        // EEXIST does not tell a directory from a file. A file in the middle makes the next step
        // fail; one at the end is caught by the check after the loop.
        if (posix::Result<> made = posix::MakeDirectoryAt(AT_FDCWD, prefix, mode);
            !made && made.Failure().code != EEXIST)
            return About(prefix, made.Failure());
    }
    posix::Result<struct stat> st = posix::StatAt(AT_FDCWD, path, true);
    if (!st)
        return About(path, st.Failure());
    if (!S_ISDIR(st.Value().st_mode))
        return posix::Error(ENOTDIR, path + ": is not a directory");
    return {};
}

}  // namespace storage
