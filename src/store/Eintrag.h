#pragma once
// One POP3 account: five fixed-width text fields, each terminated within its
// width, and the links of the account list.

#include <app/SupportDefs.h>

#include <cstddef>

struct Eintrag {
    char name[32];
    char user[32];
    char password[32];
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
