/*
 * Starts one authorization server and one Dovecot for a whole suite and gives each test its own
 * user, account and token store. The authorization server has to come first, because Dovecot is
 * configured with its introspection URL. Keeper() ties the test's store to the settings from
 * Config(), and Fetch() hands such a keeper to the POP3 fetch in place of a password. Age()
 * rewrites the stored times, so a test can bring a token close to its end without waiting. The
 * helpers dereference the shared servers unchecked and rely on SetUp having passed.
 */
#pragma once
// The OAuth rig of the end-to-end tests: our authorization server on
// loopback, a Dovecot whose oauth2 passdb checks every token there by
// introspection, a test browser (through $BROWSER) that approves as a
// person would, and a token store per test.
#include <mail/oauth/TokenKeeper.h>
#include <mail/pop3/Fetch.h>
#include <mail/pop3/OAuthSasl.h>

#include "../pop3/RecordingSink.h"

#include <DovecotFixture.h>
#include <Scoped.h>
#include <TestAuthServer.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace oauthtest {

using mail::oauth::Interaction;
using mail::oauth::SignInOptions;
using mail::oauth::TokenKeeper;
using mail::oauth::TokenStore;
using mail::pop3::FetchStatus;
using testsupport::RecordingSink;
using testsupport::TestAuthServer;

class OAuthEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::ScratchDir("oauth");
        std::string error;
        // The fixture owns the raw pointer from here until TearDownTestSuite. On failure it stays
        // null and the reason is kept for SetUp, because each test reports it from there.
        auth_ = TestAuthServer::Start(dir_->Path(), &error).release();
        if (!auth_) {
            startError_ = new std::string(error);
            return;
        }
        fixture::DovecotOptions options;
        options.listenAddress = "127.0.0.2";
        options.mechanisms = "xoauth2 oauthbearer";
        options.tlsBeforeReadableSignIn = true;
        options.oauth2IntrospectionUrl = auth_->IntrospectionUrl();
        dovecot_ = fixture::Dovecot::Start(&error, options).release();
        if (!dovecot_)
            startError_ = new std::string(error);
        // The environment belongs to the whole process, so both variables reach a browser started
        // later as a child. The CA file lets it check the authorization server's certificate.
        setenv("BROWSER", CORVANE_TEST_BROWSER, 1);
        setenv("CORVANE_TEST_BROWSER_CA", auth_->CaFile().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // The reverse of the starting order: Dovecot depends on the authorization server, which
        // was itself started on the scratch directory.
        delete dovecot_;
        delete auth_;
        delete dir_;
    }
    void SetUp() override
    {
        // The message is evaluated only when the assertion fails, so startError_ may stay null
        // after a good start.
        ASSERT_TRUE(dovecot_ && auth_) << *startError_;
        // Mode and lifetime are set again for each test, because the environment and the server
        // outlive a test that changed them.
        setenv("CORVANE_TEST_BROWSER_MODE", "approve", 1);
        user_ = "user" + std::to_string(++serial_);
        auth_->SetAccount(user_);
        auth_->SetAccessLifetime(std::chrono::seconds(3600));
        dovecot_->AddUser(user_, "never used");
        storePath_ = *dir_ / (user_ + ".tokens");
        store_ = std::make_unique<TokenStore>(
            posix::UniqueFd(::open(dir_->Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
            user_ + ".tokens");
    }

    mail::oauth::OAuthConfig Config() const
    {
        mail::oauth::OAuthConfig config;
        config.endpoints = auth_->Endpoints();
        config.clientId = TestAuthServer::kClientId;
        config.caFile = auth_->CaFile();
        config.httpTimeout = std::chrono::milliseconds(10000);
        return config;
    }
    // A keeper as one check of the daemon has it.
    std::unique_ptr<TokenKeeper> Keeper() const
    {
        // Each keeper is a new object over the test's one store, so a second keeper has to find
        // earlier tokens there.
        return std::make_unique<TokenKeeper>(*store_, Config(), dovecot_->Address(), user_);
    }
    static SignInOptions Browser(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
    {
        SignInOptions options;
        options.how = Interaction::Browser;
        options.timeout = timeout;
        return options;
    }
    mail::pop3::FetchResult Fetch(TokenKeeper& keeper,
                                  mail::pop3::AuthSettings auth = {mail::pop3::AuthKind::OAuth2, ""})
    {
        mail::pop3::ServerSettings s;
        s.host = dovecot_->Address();
        s.port = dovecot_->Pop3Port();
        s.caFile = dovecot_->CaFile();
        s.timeout = std::chrono::milliseconds(10000);
        s.auth = std::move(auth);
        RecordingSink sink;
        // The password is empty and the keeper stands in for it. The sink is local, so a test sees
        // the counts and status of the result but not the message bytes.
        return mail::pop3::Fetch(s, {user_, "", &keeper}, {}, sink);
    }
    // The stored access token stands `left` before the end of a life of
    // `lifetime`, as if the time had passed.
    void Age(std::chrono::seconds lifetime, std::chrono::seconds left) const
    {
        std::optional<mail::oauth::Tokens> tokens = store_->Find(dovecot_->Address(), user_);
        ASSERT_TRUE(tokens);
        // Age(3600s, 60s) puts the end 60 s ahead and the issue 3540 s back; a negative `left`
        // gives a token that has already expired.
        tokens->expiresAt = std::chrono::system_clock::now() + left;
        tokens->issuedAt = tokens->expiresAt - lifetime;
        ASSERT_TRUE(store_->Put(dovecot_->Address(), user_, *tokens));
    }
    // Token requests of each grant, and authorize visits, so far.
    int Requests(const char* what) const { return auth_->Count(what); }

    static inline testsupport::ScratchDir* dir_ = nullptr;
    static inline TestAuthServer* auth_ = nullptr;
    static inline fixture::Dovecot* dovecot_ = nullptr;
    static inline std::string* startError_ = nullptr;
    static inline int serial_ = 0;
    std::string user_;
    std::string storePath_;
    std::unique_ptr<TokenStore> store_;
};

}  // namespace oauthtest
