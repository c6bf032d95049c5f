// The compact listing: what goes in comes out, across its blocks, and
// dropping messages keeps the others' order and UIDLs.
#include "Listing.h"

#include <gtest/gtest.h>

namespace {

std::string UidlOf(size_t i)
{
    // Lengths 1 to 70, so that UIDLs end right at and across block ends.
    return std::string(1 + i % 70, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

TEST(Listing, HoldsAMillionMessagesCompactlyAndDropsInPlace)
{
    constexpr size_t kMessages = 1000000;
    mail::pop3::Listing listing;
    for (size_t i = 0; i < kMessages; ++i)
        listing.Add(static_cast<int32_t>(i + 1), static_cast<int64_t>(i * 3), i % 5 == 4 ? "" : UidlOf(i));
    ASSERT_EQ(listing.Size(), kMessages);
    for (size_t i : {size_t{0}, size_t{4}, size_t{4095}, size_t{4096}, size_t{123457}, kMessages - 1}) {
        EXPECT_EQ(listing.Number(i), static_cast<int32_t>(i + 1)) << i;
        EXPECT_EQ(listing.Bytes(i), static_cast<int64_t>(i * 3)) << i;
        EXPECT_EQ(listing.Uidl(i), i % 5 == 4 ? "" : UidlOf(i)) << i;
    }
    listing.ClearUidl(1);
    listing.SetBytes(2, 99);
    listing.EraseIf([](size_t i) { return i % 2 == 0; });
    ASSERT_EQ(listing.Size(), kMessages / 2);
    EXPECT_EQ(listing.At(0).number, 2);
    EXPECT_EQ(listing.At(0).uidl, "");
    EXPECT_EQ(listing.At(1).number, 4);
    EXPECT_EQ(listing.At(1).uidl, UidlOf(3));
    EXPECT_EQ(listing.At(kMessages / 2 - 2).uidl, UidlOf(kMessages - 3));
    EXPECT_EQ(listing.At(kMessages / 2 - 1).uidl, "");  // 999999 had none
}

}  // namespace
