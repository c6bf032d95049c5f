/*
 * Checks how BMessage keeps typed, named fields and how it is turned into bytes and back. Sample
 * supplies a message with several field types for the lookup, round trip and truncation tests.
 * Frame writes the byte form by hand instead of through Flatten, so that a test can damage one
 * chosen place and expect Unflatten to refuse it.
 */
#include <app/Message.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

BMessage Sample()
{
    BMessage message(0x53454E44);
    EXPECT_EQ(message.AddString("name", "anna"), B_OK);
    // A second value under the same name: index 0 gives anna, index 1 the empty string, and index
    // 2 is out of range.
    EXPECT_EQ(message.AddString("name", ""), B_OK);
    EXPECT_EQ(message.AddFloat("x", -50.5f), B_OK);
    EXPECT_EQ(message.AddInt32("count", -7), B_OK);
    // Needs more than 32 bits, so a value cut to int32 would come back as 0.
    EXPECT_EQ(message.AddInt64("bytes", int64(1) << 40), B_OK);
    EXPECT_EQ(message.AddBool("ok", true), B_OK);
    // A NUL, a newline and a byte above 127 show that raw data goes by its size and is not treated
    // as text.
    const char raw[] = {'a', '\0', '\n', '\xff'};
    EXPECT_EQ(message.AddData("raw", B_RAW_TYPE, raw, sizeof raw), B_OK);
    return message;
}

TEST(Message, FieldsAreFoundByNameTypeAndIndex)
{
    BMessage message = Sample();
    const char* s = nullptr;
    ASSERT_EQ(message.FindString("name", &s), B_OK);
    EXPECT_STREQ(s, "anna");
    ASSERT_EQ(message.FindString("name", 1, &s), B_OK);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(message.FindString("name", 2, &s), B_BAD_INDEX);
    float x = 0;
    ASSERT_EQ(message.FindFloat("x", &x), B_OK);
    EXPECT_EQ(x, -50.5f);
    int32 count = 0;
    EXPECT_EQ(message.FindInt32("count", &count), B_OK);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(message.GetInt64("bytes", 0), int64(1) << 40);
    EXPECT_TRUE(message.GetBool("ok", false));

    // Wrong type and missing name are told apart, and leave the output alone.
    float untouched = 3;
    EXPECT_EQ(message.FindFloat("name", &untouched), B_BAD_TYPE);
    EXPECT_EQ(message.FindFloat("y", &untouched), B_NAME_NOT_FOUND);
    EXPECT_EQ(untouched, 3);
    // x already holds a float, and a field takes values of one type only.
    EXPECT_EQ(message.AddInt32("x", 1), B_BAD_TYPE);
    // The explicit length of 3 carries the inner NUL into AddString; a plain C string would end at
    // it.
    EXPECT_EQ(message.AddString("bad", std::string_view("a\0b", 3)), B_BAD_VALUE);
}

TEST(Message, FoundStringLivesAsLongAsTheMessage)
{
    BMessage message(1);
    ASSERT_EQ(message.AddString("s", "first"), B_OK);
    const char* s = nullptr;
    ASSERT_EQ(message.FindString("s", &s), B_OK);
    // Adding other fields must not move what was handed out.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(message.AddInt32(("f" + std::to_string(i)).c_str(), i), B_OK);
    EXPECT_STREQ(s, "first");
}

TEST(Message, FlattenRoundTrip)
{
    BMessage message = Sample();
    auto bytes = message.Flatten();
    BMessage back;
    ASSERT_EQ(back.Unflatten(bytes.data(), bytes.size()), B_OK);
    EXPECT_EQ(back, message);
    EXPECT_EQ(back.what, 0x53454E44u);
    const void* data = nullptr;
    ssize_t size = 0;
    ASSERT_EQ(back.FindData("raw", B_RAW_TYPE, &data, &size), B_OK);
    ASSERT_EQ(size, 4);
    EXPECT_EQ(std::memcmp(data, "a\0\n\xff", 4), 0);
}

TEST(Message, UnflattenRejectsEveryTruncation)
{
    auto bytes = Sample().Flatten();
    // Stops one byte short of the whole, so each proper prefix is tried, the empty one included.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // Starts at 99 so that the 0 expected below shows that a failed Unflatten clears the
        // message.
        BMessage back(99);
        ASSERT_EQ(back.Unflatten(bytes.data(), cut), B_BAD_DATA) << "cut at " << cut;
        EXPECT_TRUE(back.IsEmpty());
        EXPECT_EQ(back.what, 0u);
    }
}

// Builds a flattened message by hand so that each test can break one rule.
std::vector<uint8> Frame(uint32 type, const std::string& name, const std::string& value,
                         uint32 valueCount = 1, uint32 magic = 0x434D5631)
{
    std::vector<uint8> out;
    // Writes the lowest byte first: 0x434D5631 becomes 31 56 4D 43.
    auto u32 = [&](uint32 v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8(v >> (8 * i)));
    };
    u32(magic);
    u32(7);
    u32(1);
    u32(type);
    // The name's length takes two bytes, the low one first, and the name follows without a
    // terminator. A name of one letter gives 01 00 and the letter.
    out.push_back(uint8(name.size()));
    out.push_back(uint8(name.size() >> 8));
    out.insert(out.end(), name.begin(), name.end());
    u32(valueCount);
    // The count is written as given, but at most two values follow. A valueCount of 3 thus
    // promises a value that is not there.
    for (uint32 i = 0; i < valueCount && i < 2; ++i) {
        u32(uint32(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

TEST(Message, UnflattenRejectsMalformedInput)
{
    using namespace std::string_literals;
    // The s suffix keeps NULs in a literal: "a\0"s is two bytes long. A plain "abc" arrives as
    // three bytes without its terminator, which makes the case of the missing NUL.
    struct Case {
        const char* what;
        std::vector<uint8> bytes;
    } cases[] = {
        {"bad magic", Frame(B_STRING_TYPE, "s", "a\0"s, 1, 0x12345678)},
        {"string without NUL", Frame(B_STRING_TYPE, "s", "abc")},
        {"string with inner NUL", Frame(B_STRING_TYPE, "s", "a\0b\0"s)},
        {"float of 3 bytes", Frame(B_FLOAT_TYPE, "x", "abc")},
        {"bool of value 2", Frame(B_BOOL_TYPE, "b", "\x02")},
        {"name with NUL", Frame(B_INT32_TYPE, "a\0b"s, "abcd")},
        {"no values", Frame(B_INT32_TYPE, "n", "abcd", 0)},
        {"more values than sent", Frame(B_INT32_TYPE, "n", "abcd", 3)},
    };
    for (const auto& c : cases) {
        BMessage back;
        EXPECT_EQ(back.Unflatten(c.bytes.data(), c.bytes.size()), B_BAD_DATA) << c.what;
    }
    // The same kind of frame without a flaw is accepted, so the refusals above do not come from
    // Frame itself.
    auto good = Frame(B_STRING_TYPE, "s", "a\0"s);
    BMessage ok;
    EXPECT_EQ(ok.Unflatten(good.data(), good.size()), B_OK);
    good.push_back(0);
    EXPECT_EQ(ok.Unflatten(good.data(), good.size()), B_BAD_DATA) << "trailing byte";
    EXPECT_EQ(ok.Unflatten(nullptr, 0), B_BAD_DATA);
}

}  // namespace
