// The text view's document edited piece by piece must always read as if its
// whole text had been set at once: every byte sequence, every cut.
#include <display/qt/TextMirror.h>

#include "QtTestSupport.h"

#include <QPlainTextEdit>
#include <QTextDocument>

#include <random>

namespace display::qt::testing {
namespace {

class TextMirrorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)QtDisplay();  // the QApplication
        view_ = std::make_unique<QPlainTextEdit>();
        mirror_ = std::make_unique<TextMirror>(view_->document());
    }

    // The document as one setPlainText of the whole bytes shows it.
    static QString Whole(const std::string& bytes)
    {
        QTextDocument reference;
        reference.setPlainText(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
        return reference.toRawText();
    }

    void ExpectInStep(const std::string& model, const std::string& step)
    {
        ASSERT_EQ(mirror_->Bytes(), model) << step;
        ASSERT_EQ(view_->document()->toRawText(), Whole(model)) << step;
    }

    std::unique_ptr<QPlainTextEdit> view_;
    std::unique_ptr<TextMirror> mirror_;
};

TEST_F(TextMirrorTest, AReportAndItsProgressLineGrowInPieces)
{
    std::string model = "Checking E-Mail:\n\nAccount:       ";
    mirror_->Set(model);
    for (int i = 0; i < 50; ++i) {  // the live line: put in, taken out again
        const std::string line = "message " + std::to_string(i) + " of 50 (\xC3\xA4 KiB)";
        const size_t start = model.size();
        mirror_->Insert(start, line);
        mirror_->Erase(start, start + line.size());
    }
    for (const char* name : {"1.mail", "\xE2\x82\xAC-2.mail", "\xF0\x9F\x98\x80", "\xC3"}) {
        mirror_->Insert(model.size(), name);
        model += name;
        mirror_->Insert(model.size(), "\n");
        model += "\n";
    }
    ExpectInStep(model, "report");
    EXPECT_EQ(mirror_->Resets(), 0u);
    mirror_->Erase(0, model.size());
    ExpectInStep("", "cleared");
}

TEST_F(TextMirrorTest, CutsInsideACharacterOrALineBreakShowAsTheWholeText)
{
    struct Case {
        const char* start;
        bool insert;
        size_t a, b;  // insert at a / erase [a, b)
        const char* piece;
    };
    const Case cases[] = {
        {"x\xC3\xA4y", true, 2, 0, "-"},                     // into a two-byte character
        {"x\xC3y", true, 2, 0, "\xA4"},                      // completes it
        {"ab\r", true, 3, 0, "\n"},                          // "\r" then "\n": one break
        {"a\r\nb", true, 2, 0, "c"},                         // splits one break into two
        {"a\r\nb", false, 1, 2, nullptr},                    // leaves "\n" alone
        {"a\rX\nb", false, 2, 3, nullptr},                   // joins "\r" and "\n" into one break
        {"\xE2\x82\xAC\xE2\x82\xAC", false, 1, 4, nullptr},  // through two characters
        {"a\xF0\x9F\x98\x80z", false, 1, 3, nullptr},        // half of a surrogate pair
        {"\xEF\xBB\xBF"
         "a",
         true, 0, 0, "\xEF\xBB\xBF"},  // byte order marks: only a first one is dropped
        {"a\xEF\xBB\xBF"
         "b",
         false, 0, 1, nullptr},
        {"ab", true, 1, 0, "\xEF\xBB\xBF"},
    };
    for (const Case& c : cases) {
        std::string model = c.start;
        mirror_->Set(model);
        if (c.insert) {
            mirror_->Insert(c.a, c.piece);
            model.insert(c.a, c.piece);
        } else {
            mirror_->Erase(c.a, c.b);
            model.erase(c.a, c.b - c.a);
        }
        ExpectInStep(model, std::string("from ") + c.start);
    }
}

// Random edits of random bytes drawn from what decodes badly: line breaks in
// every form, characters of each length, their pieces, ill-formed sequences.
TEST_F(TextMirrorTest, RandomEditsAlwaysReadAsTheWholeText)
{
    const std::vector<std::string> tokens = {"a",
                                             "b",
                                             " ",
                                             "1.mail",
                                             "\n",
                                             "\n",
                                             "\r",
                                             "\r\n",
                                             "\xC3\xA4",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xC3",
                                             "\x80",
                                             "\xA4",
                                             "\xE2\x82",
                                             "\xF0\x9F",
                                             "\xED\xA0\x80",
                                             "\xC0\xAF",
                                             "\xF8\x88\x80\x80\x80",
                                             "\xFF",
                                             "\xEF\xBB\xBF",
                                             "\xE2\x80\xA8",
                                             "\xE2\x80\xA9",
                                             "\xEF\xB7\x90",
                                             std::string(1, '\0')};
    std::mt19937 random(20240601);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::string model;
    mirror_->Set(model);
    for (int step = 0; step < 3000; ++step) {
        const size_t at = pick(model.size() + 3);  // also past the end
        if (pick(3) != 0) {
            std::string piece;
            for (size_t n = 1 + pick(4); n > 0; --n)
                piece += tokens[pick(tokens.size())];
            mirror_->Insert(at, piece);
            model.insert(std::min(at, model.size()), piece);
        } else {
            const size_t to = at + pick(8);
            mirror_->Erase(at, to);
            if (at < model.size())
                model.erase(at, std::min(to, model.size()) - at);
        }
        ExpectInStep(model, "step " + std::to_string(step));
        if (model.size() > 400) {  // keep it short enough to cut everywhere
            mirror_->Erase(0, 200);
            model.erase(0, 200);
        }
    }
    // Not every edit set it afresh: the pieces were tested too.
    EXPECT_LT(mirror_->Resets(), 3000u * 3 / 4);
}

}  // namespace
}  // namespace display::qt::testing
