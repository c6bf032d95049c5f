// The fixture itself: a real private Dovecot that serves what it was given.
#include <DovecotFixture.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

// A minimal line-at-a-time POP3 talker, independent of the client under test.
class RawPop3 {
public:
    // A failed connect is recorded rather than reported here, so a test has to assert Connected()
    // before it relies on any reply.
    explicit RawPop3(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // Closing without QUIT just drops the session, as happens to the first one below after its
    // wrong password.
    ~RawPop3() { close(fd_); }
    bool Connected() const { return connected_; }
    // Reads a byte at a time so that nothing after the line end is taken from the socket and lost
    // to the next call. The five seconds apply to each byte, not to the whole line. A timeout, a
    // closed connection and a line that reaches 4096 characters all give the same marker text,
    // which matches neither "+OK" nor "-ERR".
    std::string Line()
    {
        std::string line;
        char c = 0;
        pollfd pfd{fd_, POLLIN, 0};
        while (line.size() < 4096 && poll(&pfd, 1, 5000) == 1 && recv(fd_, &c, 1, 0) == 1) {
            if (c == '\n')
                return line;
            if (c != '\r')
                line += c;
        }
        return "<timeout or closed>";
    }
    // Reads back a single line, so it suits commands with one-line replies; the rest of a longer
    // reply would be taken for the answer to the next command. MSG_NOSIGNAL turns a closed peer
    // into a failed send instead of a SIGPIPE that ends the test process.
    std::string Command(const std::string& command)
    {
        std::string wire = command + "\r\n";
        if (send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size()))
            return "<send failed>";
        return Line();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(DovecotFixture, ServesItsUsersMessagesAndCleansUp)
{
    std::string error;
    auto server = fixture::Dovecot::Start(&error);
    ASSERT_TRUE(server) << error;
    EXPECT_NE(server->Pop3Port(), server->Pop3sPort());
    // SHA-256 is 32 bytes, so 64 characters in hex.
    EXPECT_EQ(server->CertSha256().size(), 64u);
    std::ifstream ca(server->CaFile());
    std::stringstream pem;
    pem << ca.rdbuf();
    EXPECT_NE(pem.str().find("BEGIN CERTIFICATE"), std::string::npos);

    server->AddUser("alice", "secret");
    server->PutMessage("alice", "Subject: one\n\nbody\n");
    server->PutMessage("alice", "Subject: two\n\nbody\n");
    EXPECT_EQ(server->MessageCount("alice"), 2u);
    {
        RawPop3 pop(server->Pop3Port());
        ASSERT_TRUE(pop.Connected());
        EXPECT_EQ(pop.Line().substr(0, 3), "+OK");
        EXPECT_EQ(pop.Command("USER alice").substr(0, 3), "+OK");
        EXPECT_EQ(pop.Command("PASS wrong").substr(0, 4), "-ERR");
    }
    {
        RawPop3 pop(server->Pop3Port());
        // The greeting must be read first, or each later Command would return the reply before its
        // own.
        pop.Line();
        pop.Command("USER alice");
        EXPECT_EQ(pop.Command("PASS secret").substr(0, 3), "+OK");
        EXPECT_EQ(pop.Command("STAT").substr(0, 5), "+OK 2");
        EXPECT_EQ(pop.Command("DELE 1").substr(0, 3), "+OK");
        EXPECT_EQ(pop.Command("QUIT").substr(0, 3), "+OK");
    }
    // QUIT has expunged the deleted message; the server has removed it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server->MessageCount("alice") != 1 && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_EQ(server->MessageCount("alice"), 1u);

    // The path is copied out because the server object is gone by the time it is checked.
    const std::string dir = server->Dir();
    server.reset();
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << "temp dir left behind";
}

}  // namespace
