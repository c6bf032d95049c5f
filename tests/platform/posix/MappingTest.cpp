#include <posix/Mapping.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <utility>

namespace {

// Whether the page at `at` is mapped: msync() says ENOMEM for one that
// is not.
bool Mapped(char* at)
{
    return ::msync(at, posix::Mapping::PageBytes(), MS_ASYNC) == 0;
}

// A write to `at` in a process that leaves no core file behind (a dump
// would only take time).
void Touch(char* at)
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    *static_cast<volatile char*>(at) = 'z';
}

// The memory is zeroed and writable, moves with its owner, and goes back
// to the kernel when the last owner lets go.
TEST(MappingTest, MemoryIsOursUntilTheOwnerGoes)
{
    const size_t page = posix::Mapping::PageBytes();
    posix::Result<posix::Mapping> made = posix::Mapping::Anonymous(3 * page, posix::Mapping::Use::Stack);
    ASSERT_TRUE(made) << made.Failure().Message();
    posix::Mapping first = made.TakeValue();
    ASSERT_TRUE(first.Valid());
    EXPECT_EQ(first.Size(), 3 * page);
    char* data = first.Data();
    for (size_t i = 0; i < first.Size(); i += page / 4)
        EXPECT_EQ(data[i], 0);
    std::memset(data, 'x', first.Size());

    posix::Mapping second(std::move(first));
    EXPECT_FALSE(first.Valid());  // NOLINT(bugprone-use-after-move): moved from on purpose
    EXPECT_EQ(second.Data(), data);
    EXPECT_EQ(second.Data()[2 * page], 'x');
    EXPECT_TRUE(Mapped(data));
    second.Reset();
    EXPECT_FALSE(second.Valid());
    EXPECT_FALSE(Mapped(data));
    EXPECT_EQ(posix::Mapping::Anonymous(0).Failure().code, EINVAL);
}

// A page made inaccessible faults on a touch, the pages beside it do not,
// and a range outside the mapping is refused.
TEST(MappingTest, AGuardPageFaults)
{
    const size_t page = posix::Mapping::PageBytes();
    posix::Mapping mapping = posix::Mapping::Anonymous(2 * page).TakeValue();
    ASSERT_TRUE(mapping.Protect(0, page, PROT_NONE));
    mapping.Data()[page] = 'y';
    EXPECT_EQ(mapping.Data()[page], 'y');
    EXPECT_DEATH(Touch(mapping.Data()), "");
    for (const auto& [offset, bytes] : {std::pair<size_t, size_t>{page, 2 * page}, {3 * page, 0}}) {
        posix::Result<> refused = mapping.Protect(offset, bytes, PROT_READ);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.Failure().code, EINVAL);
    }
}

}  // namespace
