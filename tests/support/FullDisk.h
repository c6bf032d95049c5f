#pragma once
// A small tmpfs mounted for one test and filled to the last byte, so that a
// write there fails the way a full disk makes it fail. Needs the right to
// mount (root in the test container); tests skip without it.

#include <filesystem>
#include <string>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testing_support {

class FullDisk {
public:
    explicit FullDisk(const std::filesystem::path& dir) : fDir(dir)
    {
        std::filesystem::create_directories(dir);
        fMounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    }
    ~FullDisk()
    {
        if (fMounted)
            (void)umount2(fDir.c_str(), MNT_DETACH);  // best effort: detached, it goes when unused
        std::error_code ignored;
        std::filesystem::remove_all(fDir, ignored);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool Mounted() const { return fMounted; }

    // Writes a filler file until the file system refuses more; true when it
    // ended full (ENOSPC) rather than on another error.
    bool Fill() const
    {
        const std::string filler = (fDir / "filler").string();
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const std::string block(4096, 'x');
        bool full = false;
        for (;;) {
            if (write(fd, block.data(), block.size()) >= 0)
                continue;
            full = errno == ENOSPC;
            break;
        }
        // Top up what a whole block no longer fits into.
        while (full && write(fd, "x", 1) == 1) {
        }
        (void)close(fd);  // the filler only fills: its bytes do not matter
        return full;
    }

private:
    std::filesystem::path fDir;
    bool fMounted = false;
};

}  // namespace testing_support
