#include "store/Destination.h"

#include <storage/Directory.h>

#include <cstdlib>

namespace store {

std::optional<std::string> DestinationPath(const char* destDir, const std::string& base)
{
    if (destDir[0] != '~' || (destDir[1] != '/' && destDir[1] != '\0')) {
        if (destDir[0] == '/' || base.empty())
            return std::string(destDir);
        return base + "/" + destDir;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return std::nullopt;
    std::string expanded = home;
    while (expanded.size() > 1 && expanded.back() == '/')
        expanded.pop_back();
    const std::string rest = destDir + 1;  // "" or "/..."
    return expanded == "/" && !rest.empty() ? rest : expanded + rest;
}

const char* OpenDestination(const char* destDir, const std::string& base, BDirectory* destination)
{
    const std::optional<std::string> where = DestinationPath(destDir, base);
    if (!where)
        return "no home directory";
    status_t status = destination->SetTo(where->c_str());
    if (status == B_ENTRY_NOT_FOUND) {
        status = create_directory(where->c_str(), kNewDestinationMode);
        if (status == B_OK)
            status = destination->SetTo(where->c_str());
    }
    return status == B_OK ? nullptr : MoveFailure(status);
}

const char* MoveFailure(status_t status)
{
    switch (status) {
    case B_ENTRY_NOT_FOUND:
    case B_NO_INIT: return "no such directory";
    case B_NOT_A_DIRECTORY: return "not a directory";
    case B_PERMISSION_DENIED:
    case B_NOT_ALLOWED: return "permission denied";
    case B_DEVICE_FULL: return "disk full";
    default: return "move failed";
    }
}

}  // namespace store
