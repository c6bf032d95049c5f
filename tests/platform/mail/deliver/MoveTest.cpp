// The move step out of the platform inbox, into each destination of our own
// process: what real readers (Python's mailbox module, neomutt) find there
// is byte for byte what the inbox held, only the checked mailbox's files
// move, and a kill at any moment of a delivery leaves every message exactly
// once across inbox and destination.
#include <mail/InboxRecord.h>
#include <mail/deliver/Move.h>

#include <Scoped.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr char kKey[] = "00c0ffee";
constexpr char kOtherKey[] = "00beef";

// The bodies that trip up a writer of mail files.
const std::vector<std::string>& Tricky()
{
    static const std::vector<std::string> messages = {
        "From: a@example.org\nSubject: dots\n\n.\n..two\n.\n",
        "From: a@example.org\nSubject: from lines\n\nFrom the start\n>From quoted\n>>From deeper\nFrom\n",
        std::string("From: a@example.org\nSubject: nul\n\nnul\0byte\n", 41),
        "From: a@example.org\nSubject: bare cr\n\nbare\rcr\r\n",
        "From: a@example.org\nSubject: 8-bit\n\ncaf\xc3\xa9 \xff\xfe\n",
        "From: a@example.org\nSubject: no final newline\n\nno newline",
        "Return-Path: <bob@example.org>\nFrom: b@example.org\nSubject: sender\n\n\n\nblank lines\n\n",
    };
    return messages;
}

// Python's mailbox module reads the destination: one line per message, the
// hex of its bytes (an mbox's with mboxrd's quoting undone) and, for an
// mbox, the sender of its "From " line.
constexpr char kReader[] = R"(import mailbox, re, sys
kind, path = sys.argv[1], sys.argv[2]
if kind == 'maildir':
    box = mailbox.Maildir(path, factory=None, create=False)
else:
    box = mailbox.mbox(path, create=False)
for key in box.iterkeys():
    data = box.get_bytes(key)
    sender = '-'
    if kind == 'mbox':
        data = re.sub(rb'(?m)^>(>*From )', rb'\1', data)
        sender = box.get_message(key).get_from().split(' ')[0]
    print(data.hex(), sender)
)";

// neomutt on a terminal of its own: once it shows the folder's index, tag
// every message, pipe each through `grep` for its Subject line, quit.
constexpr char kNeomutt[] = R"(import os, pty, sys, time, select
box, out = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.environ['TERM'] = 'xterm'
    os.execvp('neomutt', ['neomutt', '-n', '-R', '-F', '/dev/null', '-f', box, '-e',
                          'set pipe_split=yes wait_key=no auto_tag=yes sort=mailbox-order'])
seen = b''
def wait_for(text, limit=60):
    global seen
    end = time.time() + limit
    while text not in seen and time.time() < end:
        r, _, _ = select.select([fd], [], [], 1)
        if r:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                return False
    return text in seen
if not wait_for(b'Msgs:'):
    sys.exit('neomutt showed no index: %r' % seen[-600:])
os.write(fd, b'T~A\r')
os.write(fd, ('|grep -a -m1 Subject: >> %s\r' % out).encode())
os.write(fd, b'q')
end = time.time() + 60
while time.time() < end:
    r, _, _ = select.select([fd], [], [], 1)
    if r:
        try:
            if not os.read(fd, 65536):
                break
        except OSError:
            break
_, status = os.waitpid(pid, 0)
sys.exit(0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 'neomutt failed')
)";

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

class MoveStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(Inbox());
        for (const fs::path& dir : {Root() / "home", Root() / "home/mail", Inbox()})
            fs::permissions(dir, fs::perms::owner_all);
        WriteFile(fWork / "reader.py", kReader);
        WriteFile(fWork / "neomutt.py", kNeomutt);
    }

    fs::path Root() const { return fWork / "root"; }
    fs::path Inbox() const { return Root() / "home/mail/in"; }

    // Places `bytes` in the inbox as the daemon does: a hex name, listed in
    // the record of `key` first.
    std::string Place(const std::string& bytes, const char* key = kKey)
    {
        char name[65];
        std::snprintf(name, sizeof name, "%s%056x", key == kKey ? "aa" : "bb", ++fSerial);
        auto dir = mail::OpenRecordDir(Root().string());
        EXPECT_TRUE(dir);
        EXPECT_TRUE(mail::AddToRecord(dir.Value().Get(), key, {name}));
        WriteFile(Inbox() / name, bytes);
        ::chmod((Inbox() / name).c_str(), 0600);
        return name;
    }

    mail::deliver::MoveResult MoveTo(const std::string& dest, std::vector<std::string>* stayed = nullptr,
                                     const char* key = kKey)
    {
        mail::deliver::MoveRequest request{key, dest, fWork.Path(), "t@example.org", {}};
        return mail::deliver::MoveMailbox(request, [&](const std::string& name, const char* why) {
            if (why != nullptr && stayed != nullptr)
                stayed->push_back(name + ": " + why);
        });
    }

    // What Python's mailbox module reads: message bytes (as hex) -> senders.
    std::multimap<std::string, std::string> Read(const char* kind, const fs::path& path)
    {
        std::multimap<std::string, std::string> found;
        const std::string out =
            Shell("python3 " + (fWork / "reader.py").string() + " " + kind + " '" + path.string() + "'");
        size_t at = 0;
        for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = out.substr(at, end - at);
            const size_t blank = line.find(' ');
            found.emplace(line.substr(0, blank), line.substr(blank + 1));
        }
        return found;
    }

    // The subjects neomutt lists when it opens `path`: each message piped
    // through a command of its own.
    std::multiset<std::string> NeomuttSubjects(const fs::path& path)
    {
        const fs::path out = fWork / "neomutt.out";
        fs::remove(out);
        // A home of its own, with the ~/Mail that neomutt otherwise offers
        // to make before it shows anything.
        fs::create_directories(fWork / "home/Mail");
        Shell("HOME=" + (fWork / "home").string() + " python3 " + (fWork / "neomutt.py").string() + " '" +
              path.string() + "' '" + out.string() + "' </dev/null");
        std::multiset<std::string> subjects;
        const std::string text = ReadFile(out);
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            subjects.insert(text.substr(at, end - at));
        return subjects;
    }

    testsupport::ScratchDir fWork{"move"};
    testsupport::ScopedEnv fRoot{"BEOS_ROOT", (fs::path(fWork.Path()) / "root").c_str()};
    unsigned fSerial = 0;
};

bool HasNeomutt()
{
    return std::system("command -v neomutt >/dev/null") == 0;
}

std::multiset<std::string> Subjects(const std::vector<std::string>& messages)
{
    std::multiset<std::string> subjects;
    for (const std::string& m : messages) {
        const size_t at = m.find("Subject: ");
        subjects.insert(m.substr(at, m.find('\n', at) - at));
    }
    return subjects;
}

TEST_F(MoveStep, AMaildirHoldsEachMessageAsTheInboxHadIt)
{
    for (const std::string& m : Tricky())
        Place(m);
    const std::string other = Place("Subject: not ours\n\nx\n", kOtherKey);
    const auto result = MoveTo("Mail/box/");
    EXPECT_EQ(result.moved, static_cast<int32>(Tricky().size())) << result.reason;
    EXPECT_EQ(result.stayed, 0);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(Inbox()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{other}) << "another mailbox's file stays";

    const fs::path box = fWork / "Mail/box";
    std::multiset<std::string> expected;
    for (const std::string& m : Tricky())
        expected.insert(Hex(m));
    std::multiset<std::string> found;
    for (const auto& [hex, sender] : Read("maildir", box))
        found.insert(hex);
    EXPECT_EQ(found, expected);
    for (const auto& e : fs::directory_iterator(box / "new")) {
        const std::string name = e.path().filename().string();
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        // seconds.M<microseconds>P<pid>Q<n>.<host>
        EXPECT_NE(name.find(".M"), std::string::npos) << name;
        EXPECT_NE(name.find("P" + std::to_string(::getpid()) + "Q"), std::string::npos) << name;
        EXPECT_EQ(name.find(':'), std::string::npos) << name;
    }
    EXPECT_TRUE(fs::is_empty(box / "tmp"));
    EXPECT_EQ(fs::status(box).permissions(), fs::perms::owner_all);
    if (!HasNeomutt())
        GTEST_SKIP() << "neomutt is not installed";
    EXPECT_EQ(NeomuttSubjects(box), Subjects(Tricky()));
}

TEST_F(MoveStep, AnMboxGetsMboxrdThatReadersSplitAsTheInboxHadIt)
{
    const fs::path mbox = fWork / "mbox";
    const std::string before = "From old@example.org Thu Jan  1 00:00:00 2026\nSubject: old\n\nkept\n";
    WriteFile(mbox, before);
    for (const std::string& m : Tricky())
        Place(m);
    const auto result = MoveTo("mbox");
    EXPECT_EQ(result.moved, static_cast<int32>(Tricky().size())) << result.reason;
    EXPECT_TRUE(fs::is_empty(Inbox()));
    EXPECT_FALSE(fs::exists(fWork / "mbox.lock"));

    std::multimap<std::string, std::string> expected{{Hex("Subject: old\n\nkept\n"), "old@example.org"}};
    for (const std::string& m : Tricky()) {
        // An mbox cannot tell a message without its final newline.
        const std::string held = m.back() == '\n' ? m : m + "\n";
        expected.emplace(Hex(held), m.find("Return-Path") == 0 ? "bob@example.org" : "MAILER-DAEMON");
    }
    const auto found = Read("mbox", mbox);
    EXPECT_EQ(found, expected);
    const std::string text = ReadFile(mbox);
    EXPECT_EQ(text.substr(0, before.size()), before);
    EXPECT_NE(text.find("\n>From the start\n>>From quoted\n>>>From deeper\nFrom\n"), std::string::npos);
    if (!HasNeomutt())
        GTEST_SKIP() << "neomutt is not installed";
    std::vector<std::string> all = Tricky();
    all.push_back("Subject: old\n");
    EXPECT_EQ(NeomuttSubjects(mbox), Subjects(all));
}

// An mbox that another program holds locked takes nothing and loses
// nothing: the files stay for the next check.
TEST_F(MoveStep, ALockedMboxLeavesTheFilesInTheInbox)
{
    const fs::path mbox = fWork / "mbox";
    WriteFile(mbox, "");
    WriteFile(fWork / "mbox.lock", "");
    const std::string name = Place(Tricky()[0]);
    std::vector<std::string> stayed;
    mail::deliver::MoveRequest request{kKey, "mbox", fWork.Path(), "t@example.org", {}};
    request.options.timeout = std::chrono::seconds(1);
    const auto result = mail::deliver::MoveMailbox(request, [&](const std::string& n, const char* why) {
        if (why != nullptr)
            stayed.push_back(n + ": " + why);
    });
    EXPECT_EQ(result.moved, 0);
    EXPECT_EQ(result.stayed, 1);
    ASSERT_EQ(stayed.size(), 1u);
    EXPECT_NE(stayed[0].find(name + ": the mbox is locked by another program"), std::string::npos)
        << stayed[0];
    EXPECT_TRUE(fs::exists(Inbox() / name));
    EXPECT_EQ(ReadFile(mbox), "");
    fs::remove(fWork / "mbox.lock");
    EXPECT_EQ(MoveTo("mbox").moved, 1);
    EXPECT_EQ(Read("mbox", mbox).size(), 1u);
}

// The hard case: the destination holds the messages durably, and the kill
// comes before their inbox files are gone. The next move finds them where
// they went and delivers none twice.
TEST_F(MoveStep, AMoveCutOffBeforeTheInboxFilesWentDeliversNothingTwice)
{
    for (const char* dest : {"mbox", "box/"}) {
        SCOPED_TRACE(dest);
        if (std::string(dest) == "mbox")
            WriteFile(fWork / "mbox", "");
        std::map<std::string, std::string> placed;
        for (const std::string& m : Tricky())
            placed[Place(m)] = m;
        ASSERT_EQ(MoveTo(dest).moved, static_cast<int32>(Tricky().size()));
        // As if the removals never happened.
        auto dir = mail::OpenRecordDir(Root().string());
        ASSERT_TRUE(dir);
        for (const auto& [name, bytes] : placed) {
            WriteFile(Inbox() / name, bytes);
            ASSERT_TRUE(mail::AddToRecord(dir.Value().Get(), kKey, {name}));
        }
        EXPECT_EQ(MoveTo(dest).moved, static_cast<int32>(Tricky().size()));
        EXPECT_TRUE(fs::is_empty(Inbox()));
        const auto found = Read(std::string(dest) == "mbox" ? "mbox" : "maildir", fWork / dest);
        EXPECT_EQ(found.size(), Tricky().size());
        // A message the reader moved on to cur/ is found there too.
        if (std::string(dest) != "mbox") {
            const fs::path first = fs::directory_iterator(fWork / "box/new")->path();
            fs::rename(first, fWork / "box/cur" / (first.filename().string() + ":2,S"));
            const std::string again =
                Place(ReadFile(fWork / "box/cur" / (first.filename().string() + ":2,S")));
            (void)again;  // another file: delivered anew, as it should be
            EXPECT_EQ(MoveTo(dest).moved, 1);
            EXPECT_EQ(Read("maildir", fWork / dest).size(), Tricky().size() + 1);
        }
    }
}

// A kill -9 anywhere in a delivery of several batches: once a later move
// has run, every message lies exactly once in the destination and none in
// the inbox.
TEST_F(MoveStep, AKillAtAnyMomentLeavesEveryMessageExactlyOnce)
{
    constexpr int kMessages = 300;  // more than one Commit() batch
    for (const char* dest : {"mbox", "box/"}) {
        const bool isMbox = std::string(dest) == "mbox";
        for (int killAfter : {1, 3, 40, 120, 290}) {
            SCOPED_TRACE(std::string(dest) + " killed after " + std::to_string(killAfter) + " events");
            fs::remove_all(fWork / "box");
            fs::remove(fWork / "mbox");
            fs::remove_all(Inbox());
            fs::create_directories(Inbox());
            fs::permissions(Inbox(), fs::perms::owner_all);
            if (isMbox)
                WriteFile(fWork / "mbox", "");
            for (const char* part : {"new", "cur", "tmp"})
                if (!isMbox)
                    fs::create_directories(fWork / "box" / part);
            std::multiset<std::string> sent;
            for (int i = 0; i < kMessages; ++i) {
                const std::string m =
                    "Subject: " + std::to_string(i) + "\n\nFrom body " + std::to_string(i) + "\n";
                Place(m);
                sent.insert(Hex(m));
            }
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            const fs::path watched = isMbox ? fWork / "mbox" : fWork / "box/new";
            ASSERT_GE(::inotify_add_watch(watch, watched.c_str(), isMbox ? IN_MODIFY : IN_CREATE), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                (void)MoveTo(dest);
                ::_exit(0);
            }
            // Until the k-th change, or the child's end if it comes first.
            const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
            ASSERT_GE(exited, 0);
            char events[4096];
            for (int seen = 0; seen < killAfter;) {
                pollfd p[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
                if (::poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN) != 0)
                    break;
                const ssize_t n = ::read(watch, events, sizeof events);
                if (n <= 0)
                    break;
                for (ssize_t at = 0; at < n; ++seen)
                    at += static_cast<ssize_t>(sizeof(inotify_event) +
                                               reinterpret_cast<inotify_event*>(events + at)->len);
            }
            ::close(exited);
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ::close(watch);
            const auto result = MoveTo(dest);
            EXPECT_EQ(result.stayed, 0) << result.reason;
            EXPECT_TRUE(fs::is_empty(Inbox()));
            std::multiset<std::string> found;
            for (const auto& [hex, sender] :
                 Read(isMbox ? "mbox" : "maildir", fWork / (isMbox ? "mbox" : "box")))
                found.insert(hex);
            EXPECT_EQ(found, sent);
        }
    }
}

// What --pending reports: the mailbox's files that wait, where they were
// meant to go and why they stayed; files no record lists count apart.
TEST_F(MoveStep, PendingMailSaysWhereAndWhy)
{
    WriteFile(fWork / "blocked", "");
    ::chmod((fWork / "blocked").c_str(), 0600);
    Place(Tricky()[0]);
    Place(Tricky()[1]);
    Place(Tricky()[2], kOtherKey);
    WriteFile(Inbox() / "stray", "x");
    std::vector<std::string> stayed;
    const auto result = MoveTo("blocked/sub", &stayed);
    EXPECT_EQ(result.stayed, 2);
    EXPECT_EQ(result.reason, "not a directory");
    EXPECT_TRUE(mail::deliver::HasPending(kKey));
    int32 unclaimed = 0;
    const auto pending = mail::deliver::PendingMail(&unclaimed);
    EXPECT_EQ(unclaimed, 1);
    ASSERT_EQ(pending.size(), 2u);
    std::map<std::string, mail::deliver::PendingMailbox> byKey;
    for (const auto& p : pending)
        byKey[p.mailbox] = p;
    EXPECT_EQ(byKey[kKey].files, 2);
    EXPECT_EQ(byKey[kKey].account, "t@example.org");
    EXPECT_EQ(byKey[kKey].destination, "blocked/sub");
    EXPECT_EQ(byKey[kKey].why, "not a directory");
    EXPECT_EQ(byKey[kOtherKey].files, 1);
    EXPECT_NE(byKey[kOtherKey].why.find("not moved yet"), std::string::npos);

    fs::remove(fWork / "blocked");
    EXPECT_EQ(MoveTo("blocked/sub").moved, 2);
    EXPECT_FALSE(mail::deliver::HasPending(kKey));
    EXPECT_EQ(mail::deliver::PendingMail(&unclaimed).size(), 1u);
}

}  // namespace
