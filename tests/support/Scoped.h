#pragma once
// What a test makes it removes, what it changes it restores: a scratch
// directory and an environment variable for the length of a scope, and
// whole-file reads and writes for looking at what the code under test left.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace testsupport {

// A fresh directory below the system's temporary directory, named after
// `tag`, removed with everything in it when the object goes away. Path() is
// empty if none could be made (a test then fails on its first use).
class ScratchDir {
public:
    explicit ScratchDir(std::string_view tag = "test")
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("corvane-" + std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view leaf) const
    {
        return std::filesystem::path(path_) / leaf;
    }

private:
    std::string path_;
};

// A fresh, empty directory `tag` inside this test process's own scratch
// directory, which is removed when the process ends.
inline std::filesystem::path FreshDir(std::string_view tag)
{
    static ScratchDir root("tests");
    std::filesystem::path dir = std::filesystem::path(root.Path()) / tag;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The cases of a table that need root (to give a file to another user),
// passed over and counted where the tests do not run as root, so that the
// test can say it skipped them.
class RootCases {
public:
    // True when the case is to be passed over.
    bool Skip(bool needsRoot)
    {
        const bool skip = needsRoot && ::geteuid() != 0;
        skipped_ += skip ? 1 : 0;
        return skip;
    }
    int Skipped() const { return skipped_; }

private:
    int skipped_ = 0;
};

// Sets an environment variable (or removes it, for nullptr) until the end of
// the scope. The process's environment is shared by its threads: use it
// before they start.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace testsupport
