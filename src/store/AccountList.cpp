/*
 * Keeps the account records in a chain whose two end records hold no account, so linking and
 * unlinking need no case for an empty list. InitList must come first; FreeList ends the whole
 * chain.
 */
#include "store/AccountList.h"

#include <cstring>

namespace store {

void InitList(Eintrag*& head, Eintrag*& tail)
{
    head = new Eintrag{};
    tail = new Eintrag{};
    CopyField(head->name, sizeof head->name, "Anfang");
    CopyField(tail->name, sizeof tail->name, "Ende");
    head->next = tail;
    head->prev = nullptr;
    head->number = 0;
    tail->prev = head;
    tail->next = nullptr;
}

void Append(Eintrag* tail, uint32& count, Eintrag* entry)
{
    count = count + 1;
    entry->number = count;
    entry->next = tail;
    entry->prev = tail->prev;
    // tail->prev still names the former last record here; after the next line it would be the
    // entry itself.
    tail->prev->next = entry;
    tail->prev = entry;
}

Eintrag* FindNumber(const Eintrag* head, const Eintrag* tail, uint32 number)
{
    for (Eintrag* entry = head->next; entry != tail; entry = entry->next)
        if (entry->number == number)
            return entry;
    return nullptr;
}

const Eintrag* FindName(const Eintrag* head, const Eintrag* tail, const char* name, const Eintrag* skip)
{
    for (const Eintrag* entry = head->next; entry != tail; entry = entry->next)
        if (entry != skip && std::strcmp(entry->name, name) == 0)
            return entry;
    return nullptr;
}

void Unlink(Eintrag* entry)
{
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
}

void FreeList(Eintrag* head)
{
    Eintrag* record = head;
    while (record != nullptr) {
        // Taken before the delete, which ends the record and its link.
        Eintrag* next = record->next;
        delete record;
        record = next;
    }
}

void CopyField(char* field, size_t width, const char* text)
{
    // For width 32, 40 bytes of text give 31 and one zero; 5 bytes give 27 zeros, wiping a longer
    // former value.
    const size_t length = strnlen(text, width - 1);
    std::memcpy(field, text, length);
    std::memset(field + length, 0, width - length);
}

}  // namespace store
