#pragma once
// The note a Maildir or an mbox destination makes of a Commit()'s messages
// before it places them (Options::journalDir): one line per message, its
// inbox name and what the kind needs to find it again. Written whole and
// durably before the first message is placed; left as it is afterwards (a
// line only ever tells where a message was put, so an old one misleads
// nobody: the kind checks the destination still holds that message).

#include "Destination.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mail::deliver {

class Journal {
public:
    Journal(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    // The lines of the journal as it stands: inbox name -> the kind's text.
    std::map<std::string, std::string> Load() const;
    // Replaces the journal by `lines`, durably. No journal: nothing to do.
    [[nodiscard]] Result<> Write(const std::vector<std::pair<std::string, std::string>>& lines) const;

private:
    int dir_;
    std::string name_;
};

}  // namespace mail::deliver
