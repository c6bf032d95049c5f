// An MDA as a destination: one run of the command per message.
//
// Exit 0 is the command's word that the message is delivered; that run is
// over by then, so Commit() has nothing left to make durable.
//
// NOTE: a command that exits 0 without having read the whole message (it
// closed its input early, or left bytes in the pipe) is not counted as
// delivered, though mpop counts it. Such a run cannot be told from one
// that stored a cut message (`head -c 100 > file`), procmail, maildrop and
// dovecot-lda always read all of their input, and the file staying in the
// inbox loses nothing; the report says why it stayed.

#include "CommandRun.h"
#include "Envelope.h"

#include <mail/deliver/Destination.h>
#include <posix/Files.h>
#include <posix/UniqueFd.h>

#include <string.h>

namespace mail::deliver {

namespace {

// EX_TEMPFAIL of <sysexits.h>: "try again later", as procmail, maildrop and
// dovecot-lda say it.
constexpr int kTemporaryFailureStatus = 75;

Failure CommandFailure(const detail::CommandOutcome& outcome, std::chrono::seconds timeout)
{
    using End = detail::CommandOutcome::End;
    Failure failure;
    failure.serverText = outcome.errorLine;
    failure.temporary = false;
    if (outcome.end == End::TimedOut) {
        failure.reason = "the command did not finish within " + std::to_string(timeout.count()) + " s";
        failure.temporary = true;
    } else if (outcome.end == End::Signaled) {
        const char* name = sigdescr_np(outcome.code);
        failure.reason = "the command was killed by signal " + std::to_string(outcome.code) +
                         (name ? std::string(" (") + name + ")" : std::string());
    } else if (outcome.code != 0) {
        failure.reason = "the command exited with status " + std::to_string(outcome.code);
        failure.temporary = outcome.code == kTemporaryFailureStatus;
    } else {
        failure.reason = "the command exited 0 without reading the whole message";
    }
    return failure;
}

class CommandDestination final : public Destination {
public:
    CommandDestination(std::string command, const Options& options)
        : command_(std::move(command)),
          recipient_(detail::RecipientOf(options.recipient)),
          timeout_(options.timeout)
    {
    }

    Result<> Deliver(const Message& message) override
    {
        const std::string name(message.name);
        posix::Result<posix::UniqueFd> opened = posix::OpenToRead(message.inboxDir, name);
        if (!opened)
            return Failure{"cannot open " + name + ": " + strerror(opened.Failure().code), {}, true};
        const posix::UniqueFd file = opened.TakeValue();
        const std::string line = detail::ExpandCommand(command_, EnvelopeSender(file.Get()), recipient_);
        posix::Result<detail::CommandOutcome> run =
            detail::RunCommand(line, file.Get(), posix::Deadline::In(timeout_));
        if (!run)
            return Failure{run.Failure().Message(), {}, true};
        const detail::CommandOutcome& outcome = run.Value();
        if (outcome.end == detail::CommandOutcome::End::Exited && outcome.code == 0 && outcome.inputAllRead)
            return {};
        return CommandFailure(outcome, timeout_);
    }

    // Every Ok of Deliver() was an exit 0: durable already.
    Result<> Commit() override { return {}; }

private:
    std::string command_;
    std::string recipient_;
    std::chrono::seconds timeout_;
};

}  // namespace

Result<std::unique_ptr<Destination>> OpenCommand(const std::string& command, const Options& options)
{
    if (command.find_first_not_of(" \t") == std::string::npos)
        return Failure{"the destination names no command after '|'", {}, false};
    if (command.find('\0') != std::string::npos || options.recipient.find('\0') != std::string::npos)
        return Failure{"the command holds a NUL byte", {}, false};
    return std::unique_ptr<Destination>(new CommandDestination(command, options));
}

}  // namespace mail::deliver
