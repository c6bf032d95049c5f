// The keyring against a real Secret Service: gnome-keyring-daemon on a
// private session bus, what we store read back with secret-tool.
#include <mail/Keyring.h>

#include <Scoped.h>
#include <SessionBus.h>
#include <gtest/gtest.h>

namespace {

using mail::Keyring;
using mail::KeyringSchema;
using mail::KeyringStatus;

const mail::KeyringAttributes kPassword = {
    {"service", "corvane"}, {"user", "anna"}, {"server", "pop.example:995"}};

class KeyringService : public ::testing::Test {
protected:
    void Start(const std::string& password)
    {
        std::string error;
        bus_ = fixture::SessionBus::Start(dir_.Path(), &error);
        ASSERT_NE(bus_, nullptr) << error;
        ASSERT_TRUE(bus_->StartKeyring(password, &error)) << error;
    }
    std::unique_ptr<Keyring> Open(std::chrono::milliseconds wait = std::chrono::seconds(20))
    {
        auto keyring = Keyring::Open(bus_->Address(), wait);
        EXPECT_TRUE(keyring) << keyring.Failure().Message();
        return keyring ? keyring.TakeValue() : nullptr;
    }
    testsupport::ScratchDir dir_{"keyring"};
    std::unique_ptr<fixture::SessionBus> bus_;
};

TEST_F(KeyringService, WhatIsStoredIsWhatSecretToolReadsAndClearedIsGone)
{
    Start("login-password");
    auto keyring = Open();
    ASSERT_NE(keyring, nullptr);
    EXPECT_EQ(keyring->Lookup(KeyringSchema::Password, kPassword).status, KeyringStatus::NotFound);
    std::string detail;
    ASSERT_EQ(keyring->Store(KeyringSchema::Password, kPassword, "Corvane: anna at pop.example",
                             "s3cr\xc3\xa9t", &detail),
              KeyringStatus::Ok)
        << detail;
    std::string read;
    ASSERT_TRUE(bus_->Run(
        {"secret-tool", "lookup", "service", "corvane", "user", "anna", "server", "pop.example:995"}, {},
        &read));
    EXPECT_EQ(read, "s3cr\xc3\xa9t");
    // And what secret-tool stores, we read.
    ASSERT_TRUE(bus_->Run({"secret-tool", "store", "--label=x", "service", "corvane", "user", "anna",
                           "server", "pop.example:995"},
                          "typed"));
    mail::KeyringLookup found = keyring->Lookup(KeyringSchema::Password, kPassword);
    ASSERT_EQ(found.status, KeyringStatus::Ok) << found.detail;
    EXPECT_EQ(found.secret.View(), "typed");
    // Other attributes, other items.
    EXPECT_EQ(
        keyring->Lookup(KeyringSchema::Password, {{"service", "corvane"}, {"user", "anna"}, {"server", "x"}})
            .status,
        KeyringStatus::NotFound);
    ASSERT_EQ(keyring->Clear(KeyringSchema::Password, kPassword, &detail), KeyringStatus::Ok) << detail;
    EXPECT_EQ(keyring->Lookup(KeyringSchema::Password, kPassword).status, KeyringStatus::NotFound);
    EXPECT_FALSE(bus_->Run(
        {"secret-tool", "lookup", "service", "corvane", "user", "anna", "server", "pop.example:995"}));
    // A name that is not UTF-8 stays out of the keyring, said so.
    EXPECT_EQ(keyring->Store(KeyringSchema::Password,
                             {{"service", "corvane"}, {"user", "b\xe4r"}, {"server", "s"}}, "x", "pw",
                             &detail),
              KeyringStatus::Failed);
}

TEST_F(KeyringService, WithoutASecretServiceOrABusOpenSaysWhy)
{
    std::string error;
    bus_ = fixture::SessionBus::Start(dir_.Path(), &error);
    ASSERT_NE(bus_, nullptr) << error;
    auto none = Keyring::Open(bus_->Address(), std::chrono::seconds(5));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Failure().Message(), "no Secret Service on the session bus");
    // A process without a bus of its own takes the one it is given.
    bus_.reset();
    auto noBus = Keyring::Open("unix:path=" + dir_.Path() + "/none", std::chrono::seconds(5));
    ASSERT_FALSE(noBus);
    EXPECT_EQ(noBus.Failure().Message().rfind("no session bus", 0), 0u) << noBus.Failure().Message();
}

// Locked, with nobody at a prompt (none can be shown here): Locked, never
// NotFound, so that nobody is asked to sign in again for it.
TEST_F(KeyringService, ALockedCollectionThatNobodyUnlocksIsLocked)
{
    Start("login-password");
    auto keyring = Open();
    ASSERT_NE(keyring, nullptr);
    std::string detail;
    ASSERT_EQ(keyring->Store(KeyringSchema::Password, kPassword, "x", "pw", &detail), KeyringStatus::Ok)
        << detail;
    ASSERT_TRUE(bus_->Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/collection/login"}));
    ::unsetenv("DISPLAY");  // the prompter cannot show itself
    mail::KeyringLookup locked = Open(std::chrono::seconds(10))->Lookup(KeyringSchema::Password, kPassword);
    EXPECT_EQ(locked.status, KeyringStatus::Locked) << locked.detail;
    EXPECT_TRUE(locked.secret.Empty());
}

}  // namespace
