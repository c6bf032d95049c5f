#pragma once
// A text view's bytes and its Qt document, kept in step edit by edit.
//
// Our offsets count bytes of UTF-8; the document counts UTF-16 units and
// takes "\r\n" as one block break. An edit goes into the document as a
// piece, so a long report grows in time proportional to each piece, not to
// the report, wherever the text decodes the same in pieces as in one. An
// edit that cuts a character or a "\r\n" in two sets the document afresh,
// as decoding the whole text shows it.
//
// GUI thread only, like the document.

#include <cstddef>
#include <string>

class QTextDocument;

namespace display::qt {

class TextMirror {
public:
    // `document` must outlive the mirror; its undo stack is turned off, as
    // only the program edits it.
    explicit TextMirror(QTextDocument* document);

    // Replaces the whole text.
    void Set(std::string text);
    // Inserts `piece` at byte `at`, clipped to the end.
    void Insert(size_t at, const std::string& piece);
    // Removes the bytes [from, to), clipped to the text; nothing if empty.
    void Erase(size_t from, size_t to);

    const std::string& Bytes() const { return text_; }
    // How many edits had to set the document afresh.
    size_t Resets() const { return resets_; }

private:
    // The document position of byte `at`; `at` must be a clean cut.
    int PositionOf(size_t at) const;
    void Reset();

    QTextDocument* document_;
    std::string text_;
    size_t resets_ = 0;
};

}  // namespace display::qt
