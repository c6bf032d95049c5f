/*
 * Ties a directory under /tmp to the lifetime of an object and adds two helpers that write and
 * read whole files byte for byte.
 */
#pragma once
// A fresh temporary directory, removed with its contents at the end of a test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X's in place, so this must be a writable array; path_ copies the
        // result before the array goes.
        char pattern[] = "/tmp/corvane-storage-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        // Takes removal errors, which would otherwise be thrown out of the destructor.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

private:
    std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the text can be read back once
    // this returns.
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
