#include "Envelope.h"

namespace mail::deliver::detail {

namespace {

enum class Quoting { Bare, Single, Double };

// A value in the quoting of its placeholder. Bare: one single-quoted word.
// Inside '...': the quote is closed around an escaped quote. Inside "...":
// the four characters that stay special there get a backslash.
void AppendQuoted(std::string* out, std::string_view value, Quoting quoting)
{
    if (quoting == Quoting::Bare)
        *out += '\'';
    for (char c : value) {
        if (c == '\'' && quoting != Quoting::Double)
            out->append("'\\''");
        else if (quoting == Quoting::Double && (c == '$' || c == '`' || c == '"' || c == '\\'))
            out->append({'\\', c});
        else
            *out += c;
    }
    if (quoting == Quoting::Bare)
        *out += '\'';
}

// The quoting after `c` (the shell's own rules, as far as they concern
// quotes); `escaped` is true for the character after a backslash.
Quoting Next(Quoting quoting, char c, bool escaped)
{
    if (escaped)
        return quoting;
    if (quoting == Quoting::Bare)
        return c == '\'' ? Quoting::Single : c == '"' ? Quoting::Double : Quoting::Bare;
    if (quoting == Quoting::Single)
        return c == '\'' ? Quoting::Bare : Quoting::Single;
    return c == '"' ? Quoting::Bare : Quoting::Double;
}

}  // namespace

std::string ExpandCommand(std::string_view command, std::string_view sender, std::string_view recipient)
{
    std::string out;
    Quoting quoting = Quoting::Bare;
    bool escaped = false;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '%' && i + 1 < command.size() && !escaped) {
            const char what = command[i + 1];
            if (what == 'F' || what == 'T') {
                AppendQuoted(&out, what == 'F' ? sender : recipient, quoting);
                ++i;
                continue;
            }
            if (what == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += c;
        const bool wasEscaped = escaped;
        escaped = !escaped && c == '\\' && quoting != Quoting::Single;
        quoting = Next(quoting, c, wasEscaped);
    }
    return out;
}

}  // namespace mail::deliver::detail
