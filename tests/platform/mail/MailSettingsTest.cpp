/*
 * Checks how POP accounts are stored and how mail status codes turn into text. Accounts go in
 * through set_pop_account and come back by two ways: get_pop_account for one index, and
 * LoadPopAccounts for what the settings file holds. Where a test needs a damaged or older file, it
 * writes pop_accounts directly, after a successful save has created the directory. Each account
 * test makes its PlatformEnv before the first kit call, so that the files land in a scratch root.
 */
#include "DaemonHarness.h"

#include <mail/MailKit.h>
#include <mail/MailSettings.h>
#include <app/Message.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace {

// Starts from an all-zero record, so the bytes behind each string are zero and two records can be
// compared whole with memcmp. The strings must fit their fields with the terminator.
mail_pop_account Account(const char* user, const char* password, const char* host)
{
    mail_pop_account a = {};
    std::strcpy(a.pop_name, user);
    std::strcpy(a.pop_password, password);
    std::strcpy(a.pop_host, host);
    return a;
}

TEST(PopAccounts, ASettingsDirectoryThatIsALinkIsNeverWrittenThrough)
{
    // The link stands once for the Mail directory itself and once for a directory above it, since
    // a link higher up would lead the password astray just as well.
    for (const char* place : {"home/config/settings/Mail", "home/config"}) {
        SCOPED_TRACE(place);
        mailtest::PlatformEnv env;
        mailtest::ScratchDir victim("victim");
        std::filesystem::path link = std::filesystem::path(env.Root()) / place;
        // Only the parents are created; the last component must stay free for the link.
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_directory_symlink(victim.Path(), link);
        mail_pop_account a = Account("alice", "s3cret", "pop.example");
        EXPECT_EQ(set_pop_account(&a, 0, true), B_NOT_ALLOWED);
        EXPECT_EQ(mailtest::CountEntries(victim.Path()), 0u) << "the password went through the link";
        std::map<int32, mail_pop_account> saved;
        EXPECT_EQ(mail::LoadPopAccounts(&saved), B_NOT_ALLOWED);
    }
}

TEST(PopAccounts, SavedAccountIsPrivateAndReadBack)
{
    mailtest::PlatformEnv env;
    mail_pop_account a = Account("alice", "s3cret", "pop.example:995");
    ASSERT_EQ(set_pop_account(&a, 0, true), B_OK);
    mail_pop_account b = Account("bob", "x", "other");
    // Index 3 leaves a gap after 0. The map then holds two entries, not four, and asking for index
    // 1 further down gives B_BAD_INDEX.
    ASSERT_EQ(set_pop_account(&b, 3, true), B_OK);

    std::map<int32, mail_pop_account> saved;
    ASSERT_EQ(mail::LoadPopAccounts(&saved), B_OK);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_STREQ(saved[0].pop_password, "s3cret");
    EXPECT_STREQ(saved[3].pop_name, "bob");

    struct stat st;
    ASSERT_EQ(::stat((mail::MailSettingsDir() + "/pop_accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(mail::MailSettingsDir().c_str(), &st), 0);
    // The directory may have any owner bits but none for group or others, while the file's mode
    // must be exactly 0600.
    EXPECT_EQ(st.st_mode & 077, 0u);

    // Overwriting account 0 empties what the new record leaves empty.
    mail_pop_account c = Account("carol", "", "h");
    ASSERT_EQ(set_pop_account(&c, 0, true), B_OK);
    mail_pop_account got;
    ASSERT_EQ(get_pop_account(&got, 0), B_OK);
    // Compares every byte, not just the strings: a rest of "s3cret" or of the longer old host
    // behind a terminator would show up here.
    EXPECT_EQ(std::memcmp(&got, &c, sizeof c), 0);
    EXPECT_EQ(get_pop_account(&got, 1), B_BAD_INDEX);
}

TEST(PopAccounts, UnsavedAccountStaysInTheProcess)
{
    mailtest::PlatformEnv env;
    mail_pop_account a = Account("alice", "p", "h");
    ASSERT_EQ(set_pop_account(&a, 1, false), B_OK);
    mail_pop_account got;
    ASSERT_EQ(get_pop_account(&got, 1), B_OK);
    EXPECT_STREQ(got.pop_name, "alice");
    std::map<int32, mail_pop_account> saved;
    // Having nothing saved is no error: loading gives B_OK and an empty map.
    ASSERT_EQ(mail::LoadPopAccounts(&saved), B_OK);
    EXPECT_TRUE(saved.empty());
    ASSERT_EQ(set_pop_account(&a, 1, true), B_OK);  // saving replaces the unsaved one
}

TEST(PopAccounts, RejectsBadRecordsAndForeignFiles)
{
    mailtest::PlatformEnv env;
    mail_pop_account unterminated = Account("u", "p", "h");
    // Fills the name to its last byte, leaving no terminator, so reading it as a C string would
    // run on into what follows.
    std::memset(unterminated.pop_name, 'x', sizeof unterminated.pop_name);
    mail_pop_account good = Account("u", "p", "h");
    EXPECT_EQ(set_pop_account(nullptr, 0, true), B_BAD_VALUE);
    EXPECT_EQ(set_pop_account(&unterminated, 0, true), B_BAD_VALUE);
    EXPECT_EQ(set_pop_account(&good, -1, true), B_BAD_VALUE);
    // The limit is exclusive: kMaxPopAccounts itself is already out of range.
    EXPECT_EQ(set_pop_account(&good, mail::kMaxPopAccounts, true), B_BAD_VALUE);

    ASSERT_EQ(set_pop_account(&good, 0, true), B_OK);
    // The save just before makes sure that the directory exists for this direct write.
    std::ofstream(mail::MailSettingsDir() + "/pop_accounts", std::ios::trunc) << "garbage";
    std::map<int32, mail_pop_account> saved;
    EXPECT_EQ(mail::LoadPopAccounts(&saved), B_BAD_DATA);
    EXPECT_EQ(set_pop_account(&good, 0, true), B_OK);  // a damaged file is replaced
    EXPECT_EQ(mail::LoadPopAccounts(&saved), B_OK);
}

// User names and passwords of up to 63 bytes are kept whole; settings that
// earlier versions saved in the 400-byte record are still read.
TEST(PopAccounts, LongNamesAreKeptAndClassicRecordsAreRead)
{
    mailtest::PlatformEnv env;
    // 31 is the longest name that fits a classic 32-byte field with its terminator, 32 the first
    // that does not, and 63 the longest for today's 64 bytes.
    for (size_t length : {31u, 32u, 63u}) {
        SCOPED_TRACE(length);
        const std::string user(length, 'u');
        const std::string password(length, 'p');
        mail_pop_account a = Account(user.c_str(), password.c_str(), "h");
        ASSERT_EQ(set_pop_account(&a, 0, true), B_OK);
        std::map<int32, mail_pop_account> saved;
        ASSERT_EQ(mail::LoadPopAccounts(&saved), B_OK);
        EXPECT_EQ(std::string(saved[0].pop_name), user);
        EXPECT_EQ(std::string(saved[0].pop_password), password);
    }
    mail_pop_account full = Account("", "", "h");
    std::memset(full.pop_name, 'u', sizeof full.pop_name);  // 64 bytes: no room for the terminator
    EXPECT_EQ(set_pop_account(&full, 0, true), B_BAD_VALUE);

    // The classic layout, as BMessage field "account" of 400 bytes.
    char classic[400] = {};
    // In the classic record the name starts at byte 0, the password at 32 and the host at 64.
    std::strcpy(classic, "old-user");
    std::strcpy(classic + 32, "old-pw");
    std::strcpy(classic + 64, "old.host:995");
    BMessage message(0x4D504F50);  // 'MPOP'
    ASSERT_EQ(message.AddInt32("index", 0), B_OK);
    ASSERT_EQ(message.AddData("account", B_RAW_TYPE, classic, sizeof classic), B_OK);
    // The settings file is a flattened BMessage, so these bytes can be written out as they are.
    const std::vector<uint8> flat = message.Flatten();
    std::ofstream(mail::MailSettingsDir() + "/pop_accounts", std::ios::trunc | std::ios::binary)
        .write(reinterpret_cast<const char*>(flat.data()), static_cast<std::streamsize>(flat.size()));
    mail_pop_account got;
    ASSERT_EQ(get_pop_account(&got, 0), B_OK);
    EXPECT_STREQ(got.pop_name, "old-user");
    EXPECT_STREQ(got.pop_password, "old-pw");
    EXPECT_STREQ(got.pop_host, "old.host:995");
    // Bytes 32 to 63 are now all 'x', so the password would read on into the host at 64. Loading
    // must refuse the record instead of returning such a password.
    std::memset(classic + 32, 'x', 32);  // an unterminated classic password
    BMessage broken(0x4D504F50);
    ASSERT_EQ(broken.AddInt32("index", 0), B_OK);
    ASSERT_EQ(broken.AddData("account", B_RAW_TYPE, classic, sizeof classic), B_OK);
    const std::vector<uint8> bad = broken.Flatten();
    std::ofstream(mail::MailSettingsDir() + "/pop_accounts", std::ios::trunc | std::ios::binary)
        .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    std::map<int32, mail_pop_account> saved;
    EXPECT_EQ(mail::LoadPopAccounts(&saved), B_BAD_DATA);
}

TEST(MailStatus, EveryCodeHasAShortText)
{
    // Covers 27 codes, 0x00 to 0x1A above the base. The loop counts unsigned, as these values are
    // negative once cast to status_t.
    for (uint32 code = 0x80008000u; code <= 0x8000801Au; ++code) {
        const char* text = mail_status_text(static_cast<status_t>(code));
        ASSERT_NE(text, nullptr) << std::hex << code;
        // 31 characters and a terminator fill 32 bytes; "Sign-in server unreachable" takes 26.
        EXPECT_LE(std::strlen(text), 31u);
    }
    EXPECT_STREQ(mail_status_text(B_MAIL_WRONG_PASSWORD), "Wrong Password");
    EXPECT_STREQ(mail_status_text(B_MAIL_ACCESS_ERROR), "Connection failed");
    EXPECT_STREQ(mail_status_text(B_MAIL_SIGN_IN_UNREACHABLE), "Sign-in server unreachable");
    // One past the last code, and an error from outside the mail range, have no text and give
    // null.
    EXPECT_EQ(mail_status_text(static_cast<status_t>(0x8000801Bu)), nullptr);
    EXPECT_EQ(mail_status_text(B_ERROR), nullptr);
}

}  // namespace
