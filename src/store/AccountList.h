#pragma once
// The account list: a doubly linked list of Eintrag records between a head
// and a tail sentinel. These are the plain list operations; the editor window
// wraps them (and adds what the user sees, such as the name-clash alert).
//
// Walks always start at the head's successor and stop on reaching the tail,
// so no sentinel field is ever read, compared or written out. None of these
// functions takes a lock: the list belongs to one thread at a time.

#include "store/Eintrag.h"

namespace store {

// Allocates both sentinels ("Anfang", "Ende") and links them to each other.
void InitList(Eintrag*& head, Eintrag*& tail);

// Gives `entry` the number `count` + 1 (and `count` that value) and links it
// in just before `tail`.
void Append(Eintrag* tail, uint32& count, Eintrag* entry);

// The real entry with `number`, or nullptr. Number 0 names no entry.
[[nodiscard]] Eintrag* FindNumber(const Eintrag* head, const Eintrag* tail, uint32 number);

// The first real entry other than `skip` whose name equals `name` byte for
// byte, or nullptr. `skip` may be nullptr: then every entry counts.
[[nodiscard]] const Eintrag* FindName(const Eintrag* head, const Eintrag* tail, const char* name,
                                      const Eintrag* skip);

// Takes a real entry out of the list. Its own next and prev stay as they
// were, so the caller can still tell its former neighbours. Does not free it.
void Unlink(Eintrag* entry);

// Frees every record from `head` along next, both sentinels included.
void FreeList(Eintrag* head);

// Copies `text` into a field of `width` bytes (terminator included); text
// beyond `width` - 1 bytes is dropped. Callers that must not lose text check
// its length first.
void CopyField(char* field, size_t width, const char* text);

}  // namespace store
