// Reading the account file in its two modes, side by side on the same
// files: the program's, which starts with whatever readable file the name
// leads to and refuses only what is no regular file, and the strict one,
// which takes nothing that anyone but the user could have read or put there.
#include "store/AccountFile.h"

#include <Scoped.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Record = std::array<std::string, 5>;
using Outcome = posix::Result<std::vector<Eintrag>, store::ReadFailure>;

// "Another user": nobody.
constexpr uid_t kOtherUid = 65534;
// A read that has not returned by then waits for good (a FIFO opened
// waiting for a writer); generous for a loaded machine.
constexpr auto kHangLimit = 30s;

const std::string kTwo = "home\nanna\nsecret\npop.example.org\n~/Mail\ncut short\nbob\n";
const std::vector<Record> kTwoRecords = {{"home", "anna", "secret", "pop.example.org", "~/Mail"},
                                         {"cut short", "bob", "", "", ""}};

void Put(const fs::path& path, const std::string& bytes, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Reads `file` as `mode` says; a read that blocks fails the test and is
// released by a writer that opens the FIFO and goes away.
Outcome ReadWatched(const fs::path& file, store::ReadMode mode)
{
    auto reading = std::async(std::launch::async, [&] { return store::ReadAccounts(file.string(), mode); });
    if (reading.wait_for(kHangLimit) == std::future_status::timeout) {
        ADD_FAILURE() << "reading " << file << " blocked";
        const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
    }
    return reading.get();
}

// What a read is expected to give: these records, or a failure of this kind.
struct Expected {
    std::vector<Record> records;
    bool fails = false;
    store::ReadStatus status = store::ReadStatus::ReadFailed;
};

Expected Gives(std::vector<Record> records)
{
    return {std::move(records)};
}

Expected Fails(store::ReadStatus status)
{
    return {{}, true, status};
}

void ExpectOutcome(const Outcome& got, const Expected& expected)
{
    ASSERT_EQ(!got, expected.fails) << (got ? "read" : store::Describe(got.Failure()));
    if (expected.fails) {
        EXPECT_EQ(got.Failure().status, expected.status) << store::Describe(got.Failure());
        return;
    }
    std::vector<Record> records;
    for (const Eintrag& e : got.Value())
        records.push_back({e.name, e.user, e.password, e.popHost, e.destDir});
    EXPECT_EQ(records, expected.records);
}

TEST(AccountRead, EachModeTakesWhatItMayAndRefusesTheRest)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const fs::path& file)> make;
        bool needsRoot;  // gives something to another user
        Expected program;
        Expected strict;
    };
    using store::ReadStatus;
    const Case cases[] = {
        {"another user's file that all may read",
         [](const fs::path&, const fs::path& file) {
             Put(file, kTwo, 0644);
             ASSERT_EQ(chown(file.c_str(), kOtherUid, kOtherUid), 0);
         },
         true, Gives(kTwoRecords), Fails(ReadStatus::ForeignFile)},
        {"the user's own file that all may read",
         [](const fs::path&, const fs::path& file) { Put(file, kTwo, 0644); }, false, Gives(kTwoRecords),
         Fails(ReadStatus::OpenToOthers)},
        {"the user's private file behind another user's link",
         [](const fs::path& dir, const fs::path& file) {
             Put(dir / "real.dat", kTwo, 0600);
             fs::create_symlink("real.dat", file);
             ASSERT_EQ(lchown(file.c_str(), kOtherUid, kOtherUid), 0);
         },
         true, Gives(kTwoRecords), Fails(ReadStatus::ForeignLink)},
        {"no file", [](const fs::path&, const fs::path&) {}, false, Gives({}), Fails(ReadStatus::Missing)},
        {"a link to no file", [](const fs::path&, const fs::path& file) { fs::create_symlink("gone", file); },
         false, Gives({}), Fails(ReadStatus::Missing)},
        {"a directory", [](const fs::path&, const fs::path& file) { fs::create_directory(file); }, false,
         Fails(ReadStatus::NotAFile), Fails(ReadStatus::NotAFile)},
        {"a FIFO", [](const fs::path&, const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         false, Fails(ReadStatus::NotAFile), Fails(ReadStatus::NotAFile)},
        {"a link to a device",
         [](const fs::path&, const fs::path& file) { fs::create_symlink("/dev/zero", file); }, false,
         Fails(ReadStatus::NotAFile), Fails(ReadStatus::NotAFile)},
        // A private regular file whose first read fails (EIO at address 0):
        // the program takes the error for the end, the strict reader fails.
        {"a file whose reading fails",
         [](const fs::path&, const fs::path& file) { fs::create_symlink("/proc/self/mem", file); }, false,
         Gives({}), Fails(ReadStatus::ReadFailed)},
    };
    testsupport::RootCases root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (root.Skip(c.needsRoot))
            continue;
        const fs::path dir = testsupport::FreshDir("read");
        const fs::path file = dir / "corvane.dat";
        c.make(dir, file);
        const Outcome program = ReadWatched(file, store::ReadMode::Program);
        ExpectOutcome(program, c.program);
        // The program names the file as it was given, not where links lead.
        if (!program && c.program.fails) {
            EXPECT_EQ(program.Failure().where, file.string());
            EXPECT_EQ(store::Describe(program.Failure()), file.string() + " is not a regular file");
        }
        ExpectOutcome(ReadWatched(file, store::ReadMode::Private), c.strict);
    }
    if (root.Skipped() > 0)
        GTEST_SKIP() << root.Skipped() << " cases need root, to give a file to another user";
}

}  // namespace
