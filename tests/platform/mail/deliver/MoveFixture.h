#pragma once
// The fixture of the move step's tests: a platform root with its inbox,
// files placed as the daemon places them, Python's mailbox module and
// neomutt as the readers.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace movetest {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

inline constexpr char kKey[] = "00c0ffee";
inline constexpr char kOtherKey[] = "00beef";

// The bodies that trip up a writer of mail files.
inline const std::vector<std::string>& Tricky()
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
inline constexpr char kReader[] = R"(import mailbox, re, sys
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
inline constexpr char kNeomutt[] = R"(import os, pty, sys, time, select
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

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

inline std::string Shell(const std::string& command)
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

inline bool HasNeomutt()
{
    return std::system("command -v neomutt >/dev/null") == 0;
}

inline std::multiset<std::string> Subjects(const std::vector<std::string>& messages)
{
    std::multiset<std::string> subjects;
    for (const std::string& m : messages) {
        const size_t at = m.find("Subject: ");
        subjects.insert(m.substr(at, m.find('\n', at) - at));
    }
    return subjects;
}

}  // namespace movetest
