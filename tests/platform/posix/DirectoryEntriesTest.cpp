#include <posix/DirectoryEntries.h>
#include <posix/Files.h>

#include "Scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every name a stream gives until its end, in its order.
std::vector<std::string> Drain(posix::DirectoryStream& stream)
{
    std::vector<std::string> names;
    for (;;) {
        posix::Result<std::optional<posix::DirectoryStream::Item>> next = stream.Next();
        EXPECT_TRUE(next);
        if (!next || !next.Value())
            return names;
        names.emplace_back(next.Value()->name);
        const unsigned char type = next.Value()->type;
        EXPECT_TRUE(type == DT_UNKNOWN || type == (names.back() == "sub" ? DT_DIR : DT_REG)) << names.back();
    }
}

// The stream gives each entry once but "." and "..", ends, and after a
// rewind gives them again in the same order; one made from a copy leaves
// the caller's descriptor open when it goes.
TEST(DirectoryStream, WalksEveryEntryOnceAndAgainAfterARewind)
{
    const fs::path dir = testsupport::FreshDir("directory-stream");
    for (const char* name : {"a", "b", ".hidden"})
        std::ofstream(dir / name) << name;
    fs::create_directory(dir / "sub");

    posix::UniqueFd fd = posix::OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY).TakeValue();
    const int raw = fd.Get();
    posix::Result<posix::DirectoryStream> opened = posix::DirectoryStream::Open(std::move(fd));
    ASSERT_TRUE(opened);
    posix::DirectoryStream stream = opened.TakeValue();
    EXPECT_EQ(stream.Fd(), raw);
    const std::vector<std::string> first = Drain(stream);
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()),
              (std::set<std::string>{"a", "b", ".hidden", "sub"}));
    EXPECT_EQ(first.size(), 4U);
    EXPECT_TRUE(Drain(stream).empty());
    stream.Rewind();
    EXPECT_EQ(Drain(stream), first);

    {
        posix::Result<posix::DirectoryStream> copy = posix::DirectoryStream::OpenCopy(raw);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.Value().Fd(), raw);
        EXPECT_EQ(Drain(copy.Value()), first);
    }
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
}

// A descriptor that is no directory, or none at all, makes no stream.
TEST(DirectoryStream, RefusesWhatIsNoDirectory)
{
    const fs::path dir = testsupport::FreshDir("directory-stream-file");
    std::ofstream(dir / "file") << "x";
    posix::Result<posix::DirectoryStream> file =
        posix::DirectoryStream::Open(posix::OpenAt(AT_FDCWD, dir / "file", O_RDONLY).TakeValue());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.Failure().code, ENOTDIR);
    posix::Result<posix::DirectoryStream> none = posix::DirectoryStream::OpenCopy(-1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Failure().code, EBADF);
}

}  // namespace
