// What mailcheck prints: finished lines, the live lines of running checks on
// a terminal (read back through a small terminal model, so that a wrong
// erase shows as a leftover on the screen), and nothing live elsewhere.
#include "Report.h"

#include "TerminalScreen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using mailchecktest::Screen;

// An output stream that can be read back, kept in a temporary file that goes away when closed.
// Report writes to the raw FILE pointer, so a Captured is declared before the Report that uses it
// and outlives it.
class Captured {
public:
    Captured() : file_(std::tmpfile()) {}
    ~Captured() { std::fclose(file_); }
    std::FILE* File() { return file_; }
    std::string Text()
    {
        std::fflush(file_);
        std::string text;
        std::rewind(file_);
        // The int keeps a 0xFF byte distinct from EOF. Reading to the end leaves the position
        // there, so a test can call Text, let the report write more and call it again.
        for (int c; (c = std::fgetc(file_)) != EOF;)
            text.push_back(static_cast<char>(c));
        return text;
    }

private:
    std::FILE* file_;
};

// The last field is twice the bytes so far, so that a line showing the wrong one of the two gives
// a different number.
mail_check_progress At(int32 message, int32 messages, int64 bytes)
{
    return mail_check_progress{message, messages, bytes, bytes * 2};
}

TEST(MailcheckReport, LiveLinesStandBelowTheFinishedOnesAndLeaveNothingBehind)
{
    Captured out, err;
    bool unknown = false;
    constexpr int kWidth = 40;
    mailcheck::Report report(out.File(), err.File(), true, false, kWidth);
    report.Started(0, "home");
    report.Started(1, "work");
    // Screen replays the output from its first byte each time, so this is what stands after every
    // redraw, not just the latest write.
    EXPECT_EQ(Screen(out.Text(), &unknown), (std::vector<std::string>{"home: checking", "work: checking"}));
    report.Finished(0, "home: Downloaded E-Mails: 2", mailcheck::Ending::Done, "");
    const std::string longName(60, 'n');
    report.Started(2, longName);
    std::vector<std::string> screen = Screen(out.Text(), &unknown);
    ASSERT_EQ(screen.size(), 3u);
    EXPECT_EQ(screen[0], "home: Downloaded E-Mails: 2");
    EXPECT_EQ(screen[1], "work: checking");
    // The terminal model does not wrap, so a line that is too long would pass unseen there; its
    // length is checked here instead. With a width of 40, the 60-letter name must be cut to at
    // most 39 columns in all.
    EXPECT_LT(screen[2].size(), static_cast<size_t>(kWidth)) << "a wrapped line is not erased";
    EXPECT_EQ(screen[2].substr(0, 10), longName.substr(0, 10));

    report.Finished(1, "work: Wrong Password", mailcheck::Ending::Failed, "work: the server said no");
    report.Progressed(2, At(1, 3, 4096));
    report.Finished(2, longName + ": Downloaded E-Mails: 3", mailcheck::Ending::Done, "");
    report.Summary(3, 5, 1);
    // Finished lines stand in the order the checks ended, and the long name is whole again: only
    // live lines are cut.
    EXPECT_EQ(Screen(out.Text(), &unknown),
              (std::vector<std::string>{"home: Downloaded E-Mails: 2", "work: Wrong Password",
                                        longName + ": Downloaded E-Mails: 3",
                                        "3 accounts checked, 5 messages downloaded, 1 failed"}));
    EXPECT_FALSE(unknown);
    // The two Done endings passed an empty detail and must add nothing here, not even a bare
    // prefix.
    EXPECT_EQ(err.Text(), "mailcheck: work: the server said no\n");
}

TEST(MailcheckReport, ProgressShowsMessagesAndKiB)
{
    Captured out, err;
    bool unknown = false;
    mailcheck::Report report(out.File(), err.File(), true, false, 80);
    report.Started(0, "home");
    // 5 * 1024 + 100 is 5220 bytes, shown rounded down as 5 KiB; the doubled field, 10440, would
    // show as 10.
    report.Progressed(0, At(2, 7, 5 * 1024 + 100));
    // Redraws are spaced out; the next one after the interval shows it.
    report.Finished(1, "other: Downloaded E-Mails: 0", mailcheck::Ending::Done, "");
    EXPECT_EQ(Screen(out.Text(), &unknown),
              (std::vector<std::string>{"other: Downloaded E-Mails: 0", "home: message 2 of 7 (5 KiB)"}));
}

TEST(MailcheckReport, NoLiveLinesOffATerminalAndWhenQuietOnlyWhatNeedsTheUser)
{
    constexpr char kLeft[] = "list: Downloaded E-Mails: 2, left in the inbox (no destination directory)";
    for (bool quiet : {false, true}) {
        Captured out, err;
        // Not quiet: off a terminal. Quiet: on one, which quiet silences too.
        const bool live = quiet;
        mailcheck::Report report(out.File(), err.File(), live, quiet, 80);
        report.Started(0, "home");
        report.Progressed(0, At(1, 1, 10));
        report.Finished(0, "home: Downloaded E-Mails: 1", mailcheck::Ending::Done, "");
        report.Started(1, "work");
        report.Finished(1, "work: Connection failed", mailcheck::Ending::Failed, "work: refused");
        report.Started(2, "list");
        report.Finished(2, kLeft, mailcheck::Ending::LeftInInbox, "");
        report.Summary(3, 3, 1);
        // Compared as raw bytes, not through Screen, so a single escape sequence or live line
        // would fail it. Quiet drops the Done line and the summary but keeps the failure and the
        // mail left in the inbox.
        EXPECT_EQ(out.Text(), quiet ? "work: Connection failed\n" + std::string(kLeft) + "\n"
                                    : "home: Downloaded E-Mails: 1\nwork: Connection failed\n" +
                                          std::string(kLeft) +
                                          "\n3 accounts checked, 3 messages downloaded, 1 failed\n");
        // Quiet does not hold back the error detail, so both rounds expect the same text.
        EXPECT_EQ(err.Text(), "mailcheck: work: refused\n");
    }
}

TEST(MailcheckReport, NamesCannotSteerTheTerminal)
{
    // Each control byte becomes one question mark: ESC, CR and LF here. The rest of the sequence
    // stays as harmless text, since without ESC it no longer clears the screen.
    EXPECT_EQ(mailcheck::PrintableName("ho\x1b[2Jme\r\n", 1), "ho?[2Jme??");
    EXPECT_EQ(mailcheck::PrintableName("", 4), "(account 4)");
    // Bytes from 0x80 up pass unchanged, so a UTF-8 name stays readable.
    EXPECT_EQ(mailcheck::PrintableName("B\xc3\xbcro", 1), "B\xc3\xbcro");
}

}  // namespace
