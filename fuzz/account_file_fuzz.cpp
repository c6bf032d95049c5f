// Feeds arbitrary bytes to the account file reader. Checks: every field is
// terminated within its width, one entry per record (a record starts at
// every fifth line), and what is read writes out and reads back the same.
#include "store/AccountFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kLinesPerRecord = 5;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool Terminated(const Eintrag& e)
{
    return std::memchr(e.name, 0, sizeof e.name) != nullptr &&
           std::memchr(e.user, 0, sizeof e.user) != nullptr &&
           std::memchr(e.password, 0, sizeof e.password) != nullptr &&
           std::memchr(e.popHost, 0, sizeof e.popHost) != nullptr &&
           std::memchr(e.destDir, 0, sizeof e.destDir) != nullptr;
}

// Lines in the file: a final line may lack its LF.
size_t CountLines(std::string_view bytes)
{
    size_t lines = 0;
    for (char c : bytes)
        lines += c == '\n';
    if (!bytes.empty() && bytes.back() != '\n')
        ++lines;
    return lines;
}

std::vector<Eintrag> ReadAll(std::string_view bytes)
{
    store::BufferSource source(bytes);
    std::vector<Eintrag> entries;
    Eintrag e;
    std::memset(&e, 0xA5, sizeof e);
    while (store::ReadRecord(source, e)) {
        Check(Terminated(e));
        entries.push_back(e);
    }
    return entries;
}

bool SameFields(const Eintrag& a, const Eintrag& b)
{
    return std::strcmp(a.name, b.name) == 0 && std::strcmp(a.user, b.user) == 0 &&
           std::strcmp(a.password, b.password) == 0 && std::strcmp(a.popHost, b.popHost) == 0 &&
           std::strcmp(a.destDir, b.destDir) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<Eintrag> entries = ReadAll(bytes);
    const size_t lines = CountLines(bytes);
    Check(entries.size() == (lines + kLinesPerRecord - 1) / kLinesPerRecord);

    std::string written;
    for (const Eintrag& e : entries)
        store::FormatRecord(e, written);
    Check(CountLines(written) == entries.size() * kLinesPerRecord);
    const std::vector<Eintrag> again = ReadAll(written);
    Check(again.size() == entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        Check(SameFields(entries[i], again[i]));
    return 0;
}
