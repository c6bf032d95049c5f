// Corvane's own "Check E-Mail" for an account whose password is empty: the
// daemon takes it from the host's password_command or from the keyring
// (gnome-keyring-daemon on a private session bus, which the daemon learns
// of through the program's request). The headless display, the real
// daemon, a private Dovecot.
#include "DaemonHarness.h"
#include "ProgramHarness.h"

#include <SessionBus.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr int kCheckMs = 60000;

class KeyringCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        dovecot_ = fixture::Dovecot::Start(&error);
        ASSERT_TRUE(dovecot_) << error;
        dovecot_->AddUser("anna", "secret");
        Settings("");
        // Started without a session bus: it takes the one the program names.
        ASSERT_TRUE(daemon_.Start(work_.Path() + "/daemon.log"));
        bus_ = fixture::SessionBus::Start(work_.Path(), &error);
        ASSERT_TRUE(bus_) << error;
        ASSERT_TRUE(bus_->StartKeyring("login-password", &error)) << error;
        fs::create_directories(Work());
        program_ = std::make_unique<harness::Program>(Work(), harness::Options{false});
    }
    void TearDown() override { program_.reset(); }

    void Settings(const std::string& hostLines) const
    {
        env_.WriteDaemonSettings("[daemon]\nautostart = no\n[host 127.0.0.1]\ntls = implicit\nca_file = " +
                                 dovecot_->CaFile() + "\n" + hostLines);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(dovecot_->Pop3sPort()); }
    bool Store(const std::string& password) const
    {
        return bus_->Run({"secret-tool", "store", "--label=Corvane", "service", "corvane", "user", "anna",
                          "server", Host()},
                         password);
    }
    // "Check E-Mail" with the password field empty; the result alert's text.
    std::string Check()
    {
        if (!entry_) {
            EXPECT_TRUE(program_->Click("New Entry"));
            EXPECT_TRUE(program_->Commit("Account", "anna"));
            EXPECT_TRUE(program_->Commit("Password", ""));
            EXPECT_TRUE(program_->Commit("POPHost", Host()));
            EXPECT_TRUE(program_->Commit("Destination Dir:", "dest"));
            entry_ = true;
        }
        dovecot_->PutMessage("anna", "Subject: " + std::to_string(++sent_) + "\n\nbody\n");
        const size_t before = program_->Alerts().size();
        EXPECT_TRUE(program_->Click("Check E-Mail"));
        EXPECT_TRUE(program_->Idle(kCheckMs));
        auto alerts = program_->Alerts();
        if (alerts.size() != before + 1)
            return "(no result alert)";
        EXPECT_TRUE(program_->PressOk());
        return alerts.back().text;
    }
    fs::path Work() const { return fs::path(work_.Path()) / "work"; }

    mailtest::ScratchDir work_{"keyring-check"};
    mailtest::PlatformEnv env_;
    std::unique_ptr<fixture::Dovecot> dovecot_;
    mailtest::DaemonProcess daemon_;
    std::unique_ptr<fixture::SessionBus> bus_;
    std::unique_ptr<harness::Program> program_;
    bool entry_ = false;
    int sent_ = 0;
};

TEST_F(KeyringCheck, TheWindowsCheckTakesThePasswordCommandsOrTheKeyringsPassword)
{
    ASSERT_TRUE(Store("stale"));
    Settings("password_command = printf secret\n");
    EXPECT_EQ(Check(), "anna: Downloaded E-Mails: 1") << "the command wins";
    Settings("");
    EXPECT_EQ(Check(), "anna: Wrong Password") << "the keyring's, stale";
    ASSERT_TRUE(Store("secret"));
    EXPECT_EQ(Check(), "anna: Downloaded E-Mails: 2") << "the one left on the server and the new one";
    EXPECT_EQ(mailtest::ReadFile(work_.Path() + "/daemon.log").find("secret\n"), std::string::npos);
}

}  // namespace
