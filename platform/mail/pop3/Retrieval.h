#pragma once
// The TRANSACTION phase of a fetch: RETR in a bounded pipeline window, each
// message streamed into the sink, a commit batch begun per window, DELE for
// each batch once it is durable, and QUIT. Pipelined, nothing waits for a
// commit but the last DELEs: they go out with QUIT in one write, so the
// whole phase costs the server's replies and one round trip more. Replies
// are read in the order their commands were sent; the queue of what is
// outstanding says what each next reply answers.

#include "Pop3Session.h"
#include "FetchOptions.h"
#include "FetchResult.h"
#include "MailSink.h"
#include "Progress.h"

#include <deque>
#include <unordered_set>

namespace mail::pop3 {

// Progress within a message is reported at most once per this many bytes.
constexpr int64_t kProgressStepBytes = 64 * 1024;

// A listed size counts CRLF line ends (RFC 1939), some servers count LF,
// and some add or drop a header line or two when they hand a message out
// (Status:, X-UIDL:). A message that came with `stored` bytes (LF line
// ends) in `lines` lines fits a listed size within [stored - slack,
// stored + lines + slack], slack being kSizeSlackBytes plus a
// 1/kSizeSlackFraction of the listed size. Beyond that the server gave
// another message's bytes (or a damaged one): it is stored but not deleted.
constexpr int64_t kSizeSlackBytes = 1024;
constexpr int64_t kSizeSlackFraction = 64;
[[nodiscard]] bool SizeFits(int64_t listed, int64_t stored, int64_t lines);

class Retrieval {
public:
    Retrieval(Pop3Session& session, MailSink& sink, const FetchOptions& options, const ProgressFn& progress,
              bool pipelining);

    // Fetches every listed message that the sink does not know, then ends
    // the session with QUIT while the stream is in step: after success, and
    // after a failure of the sink (the outstanding replies are drained, so
    // the DELEs of what is durable take effect). *delivered counts the
    // messages made durable, also when a later step fails. Nothing that is
    // not durable has been DELEted. A message whose RETR or DELE the server
    // refuses stays on the server and is listed by Skipped(); the rest of
    // the fetch goes on.
    // The listing is taken over: a large mailbox is held once.
    Outcome Run(Listing listed, int32_t* delivered);

    // The first kMaxNamedSkipped of each kind, and how many in all.
    const std::vector<SkippedMessage>& Skipped() const { return skipped_; }
    int32_t RefusedRetrs() const { return refusedRetrs_; }
    int32_t RefusedDeles() const { return refusedDeles_; }
    int32_t SizesDiffering() const { return sizesDiffering_; }
    // Listed messages whose UIDL another listed message has too.
    int32_t SharedUidls() const { return sharedUidls_; }
    // What the listing held and what became of it (FetchResult's fields).
    void CountInto(FetchResult* result) const;

private:
    struct Pending {
        bool retr;     // RETR, else DELE
        size_t index;  // into todo_ (RETR) or the message number (DELE)
    };
    void ForgetSharedUidls(Listing& listed);
    // Keeps in todo_ what is to be fetched; *deles gets the known messages
    // that go now.
    void Sort(std::vector<int32_t>* deles);
    void Skip(SkippedMessage skipped);
    Outcome SendRetrs();
    // DELE of each number, then `tail` (QUIT) in the same write where the
    // server pipelines; else one command per round trip.
    Outcome SendDeles(const std::vector<int32_t>& numbers, std::string_view tail = {});
    Outcome ReadOne(const Pending& pending);
    Outcome ReadMessage(size_t index);
    Outcome AfterMessage(bool last);
    // Takes the batches that are durable now (with `wait`: all that will
    // be) and appends their numbers to *deles; DeliveryFailed when one
    // failed.
    Outcome TakeDurable(bool wait, std::vector<int32_t>* deles);
    Outcome Quit(Outcome fetched);
    void Report(int64_t bytes);

    Pop3Session& session_;
    MailSink& sink_;
    const FetchOptions& options_;
    const ProgressFn& progress_;
    int window_;
    int groupSize_;
    Listing todo_;
    std::deque<Pending> pending_;
    size_t nextToSend_ = 0;
    int inFlight_ = 0;
    std::vector<int32_t> ended_;                // numbers of ended messages in no batch yet
    std::unordered_set<int32_t> notListed_;     // stored, but not what was listed: no DELE
    std::deque<std::vector<int32_t>> batches_;  // begun, not yet durable
    int durableBatches_ = 0;
    int32_t committed_ = 0;
    Progress state_;
    int64_t lastReported_ = 0;
    std::vector<SkippedMessage> skipped_;
    int32_t refusedRetrs_ = 0;
    int32_t refusedDeles_ = 0;
    int32_t sizesDiffering_ = 0;
    int32_t sharedUidls_ = 0;
    FetchResult counts_;  // the listing's counts only
};

}  // namespace mail::pop3
