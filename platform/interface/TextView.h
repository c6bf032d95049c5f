#pragma once
// BTextView: a block of text with a caret.

#include <interface/View.h>

#include <string>

class BTextView : public BView {
public:
    BTextView(BRect frame, const char* name, BRect textRect, uint32 resizingMode, uint32 flags);

    // Inserts at the caret; the caret then stands behind the inserted text.
    void Insert(const char* text);
    void Insert(const char* text, int32 length);
    // Removes [start, end), clipped to the text; the caret moves with it.
    void Delete(int32 start, int32 end);
    void SetText(const char* text);
    const char* Text() const { return fText.c_str(); }
    int32 TextLength() const { return static_cast<int32>(fText.size()); }
    BRect TextRect() const { return fTextRect; }

    void MakeEditable(bool editable);
    bool IsEditable() const { return fEditable; }
    void MakeSelectable(bool selectable);
    bool IsSelectable() const { return fSelectable; }

protected:
    display::ViewDesc Describe() const override;

private:
    std::string fText;
    int32 fCaret = 0;
    BRect fTextRect;
    bool fEditable = true;
    bool fSelectable = true;
};
