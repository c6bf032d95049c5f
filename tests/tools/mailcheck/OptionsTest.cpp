// mailcheck's command line: the forms it takes and the ones it refuses.
#include "Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mailcheck::Mode;
using mailcheck::Options;

// Two tables drive the parser: one of command lines with the options they must yield, one of
// command lines it must refuse with a message. Parse puts the program name in front, so the tables
// list only what a user would type. On success it moves the parsed value into *options and leaves
// *error alone; on failure it fills *error and leaves *options alone. The tests therefore start
// each case with fresh objects, and nothing carries over from the case before.
bool Parse(std::vector<const char*> args, Options* options, std::string* error)
{
    args.insert(args.begin(), "mailcheck");
    auto parsed = mailcheck::ParseOptions(static_cast<int>(args.size()), args.data());
    if (!parsed) {
        *error = parsed.Failure().Message();
        return false;
    }
    *options = parsed.TakeValue();
    return true;
}

TEST(MailcheckOptions, TakesEachForm)
{
    // In these rows jobs is 0 when no number was given, and file is corvane.dat when --all or
    // --account names none. A bare -- ends the options, so --odd-name after it is a file and -anna
    // a user.
    struct Case {
        std::vector<const char*> args;
        Mode mode;
        std::string file, account, user, host;
        int jobs;
        bool quiet;
    } cases[] = {
        {{"anna", "pop.example.org:995"}, Mode::Single, "", "", "anna", "pop.example.org:995", 0, false},
        {{"--all"}, Mode::All, "corvane.dat", "", "", "", 0, false},
        {{"--all", "--quiet", "/x/accounts.dat"}, Mode::All, "/x/accounts.dat", "", "", "", 0, true},
        {{"--quiet", "--jobs", "3", "--all", "a.dat"}, Mode::All, "a.dat", "", "", "", 3, true},
        {{"--all", "--jobs=64"}, Mode::All, "corvane.dat", "", "", "", 64, false},
        {{"--account", "work", "f"}, Mode::Account, "f", "work", "", "", 0, false},
        {{"--account=my box"}, Mode::Account, "corvane.dat", "my box", "", "", 0, false},
        {{"--all", "--", "--odd-name"}, Mode::All, "--odd-name", "", "", "", 0, false},
        {{"--", "-anna", "host"}, Mode::Single, "", "", "-anna", "host", 0, false},
        {{"--pending"}, Mode::Pending, "", "", "", "", 0, false},
        {{"--device", "anna", "outlook.office365.com:995"},
         Mode::Single,
         "",
         "",
         "anna",
         "outlook.office365.com:995",
         0,
         false},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        ASSERT_TRUE(Parse(c.args, &o, &error)) << c.args[0] << ": " << error;
        EXPECT_EQ(o.mode, c.mode) << c.args[0];
        EXPECT_EQ(o.file, c.file) << c.args[0];
        EXPECT_EQ(o.accountName, c.account) << c.args[0];
        EXPECT_EQ(o.user, c.user) << c.args[0];
        EXPECT_EQ(o.host, c.host) << c.args[0];
        EXPECT_EQ(o.jobs, c.jobs) << c.args[0];
        EXPECT_EQ(o.quiet, c.quiet) << c.args[0];
        // The table has no device column: the expected value comes from the first argument, so a
        // row that uses --device must begin with it.
        EXPECT_EQ(o.device, std::string(c.args[0]) == "--device") << c.args[0];
    }
}

TEST(MailcheckOptions, RefusesWhatItCannotMean)
{
    // The job limits are tested from both sides: 64 is accepted above, while 0 and 65 are refused
    // here. The row with 2x makes sure that a number with trailing text is not read as 2.
    const std::vector<std::vector<const char*>> refused = {
        {},        // nothing to do
        {"anna"},  // USER without HOST
        {"anna", "host", "extra"},
        {"--quiet", "anna", "host"},  // the old form has no options
        {"--jobs", "2", "anna", "host"},
        {"--all", "--account", "work"},  // one or the other
        {"--all", "--all"},
        {"--all", "a.dat", "b.dat"},  // one file
        {"--account"},                // a name is needed
        {"--account="},
        {"--all", "--jobs"},
        {"--all", "--jobs", "0"},
        {"--all", "--jobs", "65"},
        {"--all", "--jobs", "2x"},
        {"--all", "--jobs=-1"},
        {"--all", "--password", "secret"},  // no password on the command line
        {"--everything"},
        {"--device", "--all"},   // a device code is for one account
        {"--pending", "--all"},  // it checks nothing
        {"--pending", "a.dat"},
        {"--pending", "--quiet"},
    };
    for (const auto& args : refused) {
        Options o;
        std::string error;
        // The first row is empty, so its label must not read args[0].
        EXPECT_FALSE(Parse(args, &o, &error)) << (args.empty() ? "(none)" : args[0]);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
