#pragma once
// One POP3 account: five fixed-width text fields, each terminated within its
// width, and the links of the account list. The user name and the password
// take 63 bytes, as the host does: providers want the full address as the
// user name, and generated passwords are long.

#include <app/SupportDefs.h>

#include <cstddef>

struct Eintrag {
    char name[32];
    char user[64];
    char password[64];
    char popHost[64];
    char destDir[64];
    Eintrag* next;
    Eintrag* prev;
    uint32 number;
};

// Longest text each field holds, its terminator excluded.
constexpr size_t kNameBytes = sizeof(Eintrag::name) - 1;
constexpr size_t kUserBytes = sizeof(Eintrag::user) - 1;
constexpr size_t kPasswordBytes = sizeof(Eintrag::password) - 1;
constexpr size_t kHostBytes = sizeof(Eintrag::popHost) - 1;
constexpr size_t kPathBytes = sizeof(Eintrag::destDir) - 1;
