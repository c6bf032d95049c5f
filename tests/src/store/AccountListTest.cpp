// The account list without a window: numbering, order after unlinking, and
// the name comparison that keeps names unique.
#include "store/AccountList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A list with sentinels, freed at the end of the test (LeakSanitizer checks).
class List {
public:
    // InitList puts both sentinels in place, so head and tail may be followed from here on.
    List() { store::InitList(head, tail); }
    ~List() { store::FreeList(head); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // The list takes over the new entry: FreeList frees it unless Remove, or a test, unlinks and
    // deletes it first. Append numbers it from count, so the first entry gets 1 and the second
    // gets 2.
    Eintrag* Add(const char* name)
    {
        Eintrag* entry = new Eintrag{};
        store::CopyField(entry->name, sizeof entry->name, name);
        store::Append(tail, count, entry);
        return entry;
    }
    // Unlinking has to come before the delete, or the neighbours would still point at freed
    // memory. A number that is not found fails the test, but the assertion leaves only this
    // function and the caller runs on.
    void Remove(uint32 number)
    {
        Eintrag* entry = store::FindNumber(head, tail, number);
        ASSERT_NE(entry, nullptr);
        store::Unlink(entry);
        delete entry;
    }
    // Numbers walking forward; also checks that walking back agrees.
    std::vector<uint32> Numbers() const
    {
        std::vector<uint32> forward;
        for (const Eintrag* e = head->next; e != tail; e = e->next)
            forward.push_back(e->number);
        std::vector<uint32> backward;
        // Each number goes in at the front, so a sound list gives the same sequence both ways. A
        // broken prev link shows up as a difference.
        for (const Eintrag* e = tail->prev; e != head; e = e->prev)
            backward.insert(backward.begin(), e->number);
        EXPECT_EQ(forward, backward);
        return forward;
    }

    Eintrag* head = nullptr;
    Eintrag* tail = nullptr;
    uint32 count = 0;
};

TEST(AccountList, EmptyListHasOnlyLinkedSentinels)
{
    List list;
    EXPECT_STREQ(list.head->name, "Anfang");
    EXPECT_STREQ(list.tail->name, "Ende");
    EXPECT_EQ(list.head->next, list.tail);
    EXPECT_EQ(list.tail->prev, list.head);
    EXPECT_EQ(list.head->prev, nullptr);
    EXPECT_EQ(list.tail->next, nullptr);
    EXPECT_EQ(list.count, 0u);
    for (uint32 number : {0u, 1u, 2u, 0xFFFFFFFFu})
        EXPECT_EQ(store::FindNumber(list.head, list.tail, number), nullptr) << number;
    // Two of these names are the sentinels' own, so a search that compared sentinels as well would
    // find something in an empty list.
    for (const char* name : {"", "new", "Anfang", "Ende"})
        EXPECT_EQ(store::FindName(list.head, list.tail, name, nullptr), nullptr) << name;
}

TEST(AccountList, NumbersAreNeverReusedAndOrderSurvivesUnlinking)
{
    struct Case {
        const char* what;
        std::vector<uint32> removed;  // from a list numbered 1, 2, 3
        std::vector<uint32> after;    // after one more entry is appended
    };
    const Case cases[] = {
        {"first", {1}, {2, 3, 4}},
        {"middle", {2}, {1, 3, 4}},
        {"last", {3}, {1, 2, 4}},
        {"all", {1, 2, 3}, {4}},
        {"last two, newest first", {3, 2}, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List list;
        list.Add("a");
        list.Add("b");
        list.Add("c");
        for (uint32 number : c.removed)
            list.Remove(number);
        // The removed numbers are looked up before the next append, while 3 is still the highest
        // number given out.
        for (uint32 number : c.removed)
            EXPECT_EQ(store::FindNumber(list.head, list.tail, number), nullptr);
        // Unlink is not given count, so count stays at 3 even when all three entries are gone. It
        // is the last number handed out, not the length of the list, and that is why the next
        // entry gets 4.
        EXPECT_EQ(list.count, 3u);
        Eintrag* added = list.Add("d");
        EXPECT_EQ(added->number, 4u);
        // In the "middle" case 1, 2, 3 loses 2 and gains 4 at the end, which leaves 1, 3, 4.
        EXPECT_EQ(list.Numbers(), c.after);
        EXPECT_EQ(store::FindNumber(list.head, list.tail, 4), added);
    }
}

TEST(AccountList, UnlinkedEntryKeepsItsOwnLinks)
{
    List list;
    Eintrag* only = list.Add("only");
    store::Unlink(only);
    EXPECT_EQ(list.head->next, list.tail);
    EXPECT_EQ(list.tail->prev, list.head);
    // The neighbours have closed the gap, but the entry still points to both of them, so a caller
    // can step on from an entry it has just taken out.
    EXPECT_EQ(only->prev, list.head);
    EXPECT_EQ(only->next, list.tail);
    // An unlinked entry is out of FreeList's reach, so the test has to delete it.
    delete only;

    Eintrag* first = list.Add("first");
    Eintrag* last = list.Add("last");
    store::Unlink(last);
    EXPECT_EQ(last->prev, first);
    EXPECT_EQ(list.tail->prev, first);
    delete last;
    // The append finds its place through the tail's prev link, which must lead to "first" again
    // after "last" was taken out.
    Eintrag* next = list.Add("next");
    EXPECT_EQ(next->prev, first);
    EXPECT_EQ(first->next, next);
}

TEST(AccountList, NameClashIsExactAndSkipsTheGivenEntry)
{
    List list;
    // Besides an ordinary name the list holds an empty one and one equal to the head sentinel's,
    // both of which must be found as real entries.
    Eintrag* mail = list.Add("Mail");
    Eintrag* empty = list.Add("");
    Eintrag* anfang = list.Add("Anfang");
    // skip is the entry left out of the comparison, as when an account is saved under its own
    // name. clash is the entry expected back, or nullptr if the name is free.
    struct Case {
        const char* name;
        const Eintrag* skip;
        const Eintrag* clash;
    };
    const Case cases[] = {
        {"Mail", nullptr, mail},     {"Mail", mail, nullptr},  // its own name
        {"mail", nullptr, nullptr},  {"MAIL", nullptr, nullptr}, {"Mail ", nullptr, nullptr},
        {"", nullptr, empty},        {"", mail, empty},          {"", empty, nullptr},
        {"Anfang", nullptr, anfang},                              // a real entry, not the sentinel
        {"Anfang", anfang, nullptr}, {"Ende", nullptr, nullptr},  // the tail sentinel takes no part
    };
    for (const Case& c : cases) {
        // The quotes make the empty name and the trailing space visible in a failure message.
        SCOPED_TRACE(std::string("'") + c.name + "'");
        EXPECT_EQ(store::FindName(list.head, list.tail, c.name, c.skip), c.clash);
    }
}

TEST(AccountList, FindNumberNeverYieldsTheTailSentinel)
{
    List list;
    list.Add("a");
    // The only real entry has number 1, so a hit for 7 could come from nothing but the sentinel.
    list.tail->number = 7;  // whatever the sentinel's unset fields hold
    EXPECT_EQ(store::FindNumber(list.head, list.tail, 7), nullptr);
    EXPECT_EQ(store::FindNumber(list.head, list.tail, 0), nullptr);
}

}  // namespace
