#pragma once
// A small model of a terminal for tests of mailcheck's live lines.

#include <cctype>
#include <string>
#include <vector>

namespace mailchecktest {

// The screen that `bytes` leave: printable bytes, LF, CR, ESC[nA (up) and
// ESC[J (erase below) are all the live display may use.
inline std::vector<std::string> Screen(const std::string& bytes, bool* unknown)
{
    std::vector<std::string> rows(1);
    size_t row = 0, col = 0;
    *unknown = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            ++row;
            col = 0;
            if (rows.size() <= row)
                rows.resize(row + 1);
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            size_t j = i + 2;
            int n = 0;
            while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j])))
                n = n * 10 + (bytes[j++] - '0');
            if (j < bytes.size() && bytes[j] == 'A') {
                row = row >= static_cast<size_t>(n) ? row - n : 0;
            } else if (j < bytes.size() && bytes[j] == 'J') {
                rows[row].resize(std::min(rows[row].size(), col));
                rows.resize(row + 1);
            } else {
                *unknown = true;
            }
            i = j;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            *unknown = true;
        } else {
            if (rows[row].size() <= col)
                rows[row].resize(col + 1, ' ');
            rows[row][col++] = c;
        }
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}

}  // namespace mailchecktest
