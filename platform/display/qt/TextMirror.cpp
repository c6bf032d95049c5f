#include "TextMirror.h"

#include <QString>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <string_view>
#include <utility>

namespace display::qt {

namespace {

QString Decode(std::string_view bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Positions the document gives these bytes: UTF-16 units, "\r\n" as one.
int DocumentLength(std::string_view bytes)
{
    const QString text = Decode(bytes);
    return static_cast<int>(text.size() - text.count(QLatin1String("\r\n")));
}

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Whether `c` is one well-formed UTF-8 character (Unicode's table 3-7).
bool WellFormed(std::string_view c)
{
    const auto at = [&](size_t i) { return static_cast<unsigned char>(c[i]); };
    const auto in = [&](size_t i, unsigned char low, unsigned char high) {
        return at(i) >= low && at(i) <= high;
    };
    switch (c.size()) {
    case 2: return in(0, 0xC2, 0xDF) && in(1, 0x80, 0xBF);
    case 3:
        if (at(0) == 0xE0)
            return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF);
        if (at(0) == 0xED)
            return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF);
        return in(0, 0xE1, 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF);
    case 4:
        if (at(0) == 0xF0)
            return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
        if (at(0) == 0xF4)
            return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
        return in(0, 0xF1, 0xF3) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
    default: return false;
    }
}

// Whether the bytes end with a whole character, so that a decoder stands at
// its start state behind them.
bool EndsWithCharacter(std::string_view bytes)
{
    if (static_cast<unsigned char>(bytes.back()) < 0x80)
        return true;
    size_t lead = bytes.size() - 1;
    while (lead > 0 && bytes.size() - lead < 4 && IsContinuation(static_cast<unsigned char>(bytes[lead])))
        --lead;
    return WellFormed(bytes.substr(lead));
}

// Qt drops a byte order mark that starts what it decodes.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether the text decodes the same cut at byte `at` as whole: the cut lies
// at an end, or behind a whole character or before an ASCII byte, and not
// inside a "\r\n", and no byte order mark follows it.
bool CleanCut(std::string_view text, size_t at)
{
    if (text.substr(std::min(at, text.size())).starts_with(kByteOrderMark))
        return false;
    if (at == 0 || at >= text.size())
        return true;
    if (text[at - 1] == '\r' && text[at] == '\n')
        return false;
    // A decoder starts afresh at a plain ASCII byte, after whatever came before.
    return static_cast<unsigned char>(text[at]) < 0x80 || EndsWithCharacter(text.substr(0, at));
}

}  // namespace

TextMirror::TextMirror(QTextDocument* document) : document_(document)
{
    document_->setUndoRedoEnabled(false);
}

void TextMirror::Set(std::string text)
{
    text_ = std::move(text);
    document_->setPlainText(Decode(text_));
}

void TextMirror::Reset()
{
    ++resets_;
    document_->setPlainText(Decode(text_));
}

int TextMirror::PositionOf(size_t at) const
{
    const std::string_view text = text_;
    if (at >= text.size())
        return document_->characterCount() - 1;
    // Decode the shorter side: edits mostly come at the end.
    if (at <= text.size() - at)
        return DocumentLength(text.substr(0, at));
    return document_->characterCount() - 1 - DocumentLength(text.substr(at));
}

void TextMirror::Insert(size_t at, const std::string& piece)
{
    at = std::min(at, text_.size());
    if (piece.empty())
        return;
    const bool wasClean = CleanCut(text_, at);
    const int position = wasClean ? PositionOf(at) : 0;
    text_.insert(at, piece);
    if (!wasClean || !CleanCut(text_, at) || !CleanCut(text_, at + piece.size())) {
        Reset();
        return;
    }
    QTextCursor cursor(document_);
    cursor.setPosition(position);
    cursor.insertText(Decode(piece));
}

void TextMirror::Erase(size_t from, size_t to)
{
    to = std::min(to, text_.size());
    if (from >= to)
        return;
    const bool wasClean = CleanCut(text_, from) && CleanCut(text_, to);
    const int start = wasClean ? PositionOf(from) : 0;
    const int end = wasClean ? PositionOf(to) : 0;
    text_.erase(from, to - from);
    if (!wasClean || !CleanCut(text_, from)) {
        Reset();
        return;
    }
    QTextCursor cursor(document_);
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

}  // namespace display::qt
