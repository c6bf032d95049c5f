#pragma once
// An inbox of message files for the destination tests, and the bodies that
// catch a careless copy.

#include <Scoped.h>

#include <mail/deliver/Destination.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace deliver_test {

// A platform inbox in a scratch directory: files named as the daemon names
// them, the directory open for Message::inboxDir.
class Inbox {
public:
    Inbox() : fd_(open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Inbox() { close(fd_); }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    mail::deliver::Message Put(const std::string& name, const std::string& bytes)
    {
        testsupport::WriteFile(dir_ / name, bytes);
        names_ = name;
        return mail::deliver::Message{fd_, name};
    }
    // NOTE: the view in a Message refers to the name kept here: one at a time.
    mail::deliver::Message Last() const { return mail::deliver::Message{fd_, names_}; }
    const std::string& Path() const { return dir_.Path(); }

private:
    testsupport::ScratchDir dir_{"inbox"};
    int fd_;
    std::string names_;
};

// The bodies that a copy must keep as they are: a line of one dot and lines
// that start with dots, "From " lines, 8-bit text, a NUL, a bare CR, and no
// newline at the end.
inline std::string TrickyMessage(const std::string& returnPath = "<tricky@example.org>")
{
    std::string m = "Return-Path: " + returnPath + "\nSubject: tricky\nFrom: a@example.org\n\n";
    m += ".\n..\n.leading dot\nFrom the start\n>From quoted\n";
    m += "Gr\xc3\xbc\xc3\x9f"
         "e 8-bit \xff\n";
    m += std::string("a NUL \0 here\n", 13);
    m += "a bare CR \r here\n";
    m += "no final newline";
    return m;
}

}  // namespace deliver_test
