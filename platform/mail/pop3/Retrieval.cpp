#include "Retrieval.h"

#include <algorithm>
#include <iterator>

namespace mail::pop3 {

namespace {

// Feeds a body into the sink. After a refused Write it swallows the rest, so
// the reply is still read to its end and the session stays usable.
class SinkConsumer final : public BodyConsumer {
public:
    SinkConsumer(MailSink& sink, std::function<void(int64_t)> onBytes)
        : sink_(sink), onBytes_(std::move(onBytes))
    {
    }
    bool Chunk(const char* data, size_t length) override
    {
        if (!written_)
            return true;
        written_ = sink_.Write(data, length);
        bytes_ += static_cast<int64_t>(length);
        lines_ += std::count(data, data + length, '\n');
        onBytes_(static_cast<int64_t>(length));
        return true;
    }
    // The first refused write, if any.
    const posix::Result<>& Written() const { return written_; }
    int64_t Bytes() const { return bytes_; }
    int64_t Lines() const { return lines_; }

private:
    MailSink& sink_;
    std::function<void(int64_t)> onBytes_;
    posix::Result<> written_;
    int64_t bytes_ = 0;
    int64_t lines_ = 0;
};

class Discard final : public BodyConsumer {
public:
    bool Chunk(const char*, size_t) override { return true; }
};

Failure SinkFailure(const char* what, const posix::Error& why)
{
    return Failure{FetchStatus::DeliveryFailed, {}, std::string(what) + ": " + why.Message()};
}

}  // namespace

bool SizeFits(int64_t listed, int64_t stored, int64_t lines)
{
    const int64_t slack = kSizeSlackBytes + listed / kSizeSlackFraction;
    return listed >= stored - slack && listed <= stored + lines + slack;
}

Retrieval::Retrieval(Pop3Session& session, MailSink& sink, const FetchOptions& options,
                     const ProgressFn& progress, bool pipelining)
    : session_(session), sink_(sink), options_(options), progress_(progress)
{
    groupSize_ = std::clamp(options.window, 1, kMaxWindow);
    window_ = pipelining ? groupSize_ : 1;
}

// RFC 1939 lets a server reuse a UIDL only after the old message is gone,
// but some give equal messages, or a whole mailbox, one UIDL: such a UIDL
// names no single message, so it is neither remembered nor used for the
// name of a file. Sorted indices find them without a copy of the UIDLs.
void Retrieval::ForgetSharedUidls(Listing& listed)
{
    std::vector<uint32_t> order;
    order.reserve(listed.Size());
    for (size_t i = 0; i < listed.Size(); ++i)
        if (!listed.Uidl(i).empty())
            order.push_back(static_cast<uint32_t>(i));
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return listed.Uidl(a) < listed.Uidl(b); });
    std::vector<bool> shared(listed.Size(), false);
    for (size_t i = 1; i < order.size(); ++i) {
        if (listed.Uidl(order[i]) == listed.Uidl(order[i - 1]))
            shared[order[i]] = shared[order[i - 1]] = true;
    }
    for (size_t i = 0; i < listed.Size(); ++i) {
        if (shared[i]) {
            listed.ClearUidl(i);
            ++sharedUidls_;
        }
    }
}

void Retrieval::Skip(SkippedMessage skipped)
{
    int32_t& count = skipped.sizeDiffers ? sizesDiffering_ : skipped.retr ? refusedRetrs_ : refusedDeles_;
    if (++count <= kMaxNamedSkipped)
        skipped_.push_back(std::move(skipped));
}

Outcome Retrieval::Run(Listing listed, int32_t* delivered)
{
    ForgetSharedUidls(listed);
    std::vector<int32_t> known;
    todo_ = std::move(listed);
    Sort(&known);
    state_.messages = static_cast<int32_t>(todo_.Size());
    for (size_t i = 0; i < todo_.Size(); ++i)
        state_.totalBytes += todo_.Bytes(i);
    // Known messages are durable in the sink already: without keep-on-server
    // they go now, so that a fetch cut before its QUIT is finished later.
    // Kept ones go once the sink finds them expired.
    Outcome outcome = SendDeles(known);
    if (outcome)
        outcome = SendRetrs();
    while (outcome && !pending_.empty()) {
        Pending next = pending_.front();
        pending_.pop_front();
        outcome = ReadOne(next);
    }
    if (outcome || outcome.Failure().status == FetchStatus::DeliveryFailed) {
        outcome = Quit(std::move(outcome));
    } else {
        // Counts what is durable by now, never to be deleted: the session
        // is out of step, and its own failure is the one reported.
        (void)TakeDurable(false, nullptr);  // its own failure is the one reported
    }
    *delivered = committed_;
    return outcome;
}

void Retrieval::Sort(std::vector<int32_t>* deles)
{
    const auto dropAll = [](size_t) { return true; };
    counts_.listed = static_cast<int32_t>(todo_.Size());
    for (size_t i = 0; i < todo_.Size(); ++i)
        counts_.listedWithUidl += todo_.Uidl(i).empty() ? 0 : 1;
    // Shared UIDLs were cleared: a listing with some has UIDLs all the same.
    if (counts_.listedWithUidl == 0 && sharedUidls_ == 0 && !todo_.Empty() && sink_.NeedsUidls()) {
        counts_.noUidls = true;
        todo_.EraseIf(dropAll);
        return;
    }
    todo_.EraseIf([&](size_t i) {
        const std::string_view uidl = todo_.Uidl(i);
        const int64_t size = todo_.Bytes(i);
        if (!uidl.empty() && sink_.Known(uidl, size)) {
            if (!options_.keepOnServer || sink_.Expired(uidl)) {
                deles->push_back(todo_.Number(i));
                counts_.expired += options_.keepOnServer ? 1 : 0;
            }
            return true;
        }
        if (options_.skipLargerThan > 0 && size > options_.skipLargerThan) {
            ++counts_.tooLarge;
            return true;
        }
        return false;
    });
    counts_.listedNew = static_cast<int32_t>(todo_.Size()) + counts_.tooLarge;
    if (options_.listOnly) {
        todo_.EraseIf(dropAll);
        deles->clear();
    }
}

void Retrieval::CountInto(FetchResult* result) const
{
    result->listed = counts_.listed;
    result->listedWithUidl = counts_.listedWithUidl;
    result->listedNew = counts_.listedNew;
    result->tooLarge = counts_.tooLarge;
    result->expired = counts_.expired;
    result->noUidls = counts_.noUidls;
}

Outcome Retrieval::SendRetrs()
{
    std::string batch;
    while (inFlight_ < window_ && nextToSend_ < todo_.Size()) {
        batch += "RETR " + std::to_string(todo_.Number(nextToSend_)) + "\r\n";
        pending_.push_back({true, nextToSend_});
        ++nextToSend_;
        ++inFlight_;
    }
    if (batch.empty())
        return {};
    return session_.Send(batch);
}

Outcome Retrieval::SendDeles(const std::vector<int32_t>& numbers, std::string_view tail)
{
    std::string batch;
    for (int32_t number : numbers) {
        batch += "DELE " + std::to_string(number) + "\r\n";
        pending_.push_back({false, static_cast<size_t>(number)});
        // Without pipelining each command waits for its reply.
        if (window_ == 1) {
            TRY(session_.Send(batch));
            batch.clear();
            Pending p = pending_.back();
            pending_.pop_back();
            TRY(ReadOne(p));
        }
    }
    batch += tail;
    if (batch.empty())
        return {};
    return session_.Send(batch);
}

Outcome Retrieval::ReadOne(const Pending& pending)
{
    if (!pending.retr) {
        if (Outcome dele = session_.ReadSimple(); !dele) {
            if (dele.Failure().status != FetchStatus::ServerUnavailable)
                return dele;
            // The message stays on the server and comes again next time;
            // the rest of the fetch is still good.
            Skip(SkippedMessage{static_cast<int32_t>(pending.index), {}, false, dele.Failure().serverText});
        }
        return {};
    }
    --inFlight_;
    if (Outcome read = ReadMessage(pending.index); !read) {
        if (read.Failure().status != FetchStatus::ServerUnavailable)
            return read;
        // A refused RETR (the message went away meanwhile, or the server
        // cannot read it): it stays there, the others are fetched.
        Skip(SkippedMessage{todo_.Number(pending.index), std::string(todo_.Uidl(pending.index)), true,
                            read.Failure().serverText});
    }
    return AfterMessage(pending.index + 1 == todo_.Size());
}

Outcome Retrieval::ReadMessage(size_t index)
{
    const MessageInfo info = todo_.At(index);
    state_.message = static_cast<int32_t>(index + 1);
    Report(0);
    if (posix::Result<> begun = sink_.Begin(info.uidl, info.size); !begun) {
        sink_.Abort();  // whatever Begin left half made
        // The reply is still read, so the next one is where it belongs.
        Discard discard;
        TRY(session_.ReadRetr(discard));
        return SinkFailure("the sink refused a message", begun.Failure());
    }
    SinkConsumer consumer(sink_, [this](int64_t bytes) { Report(bytes); });
    Outcome read = session_.ReadRetr(consumer);
    if (!read || !consumer.Written()) {
        sink_.Abort();
        if (!read)
            return read;
        return SinkFailure("the sink refused a write", consumer.Written().Failure());
    }
    if (posix::Result<> ended = sink_.End(); !ended)
        return SinkFailure("the sink could not end a message", ended.Failure());
    ended_.push_back(info.number);
    if (!SizeFits(info.size, consumer.Bytes(), consumer.Lines())) {
        // Message n may still be on the server under another number's
        // bytes: what came is kept, and so is n.
        notListed_.insert(info.number);
        sink_.NotListed();
        Skip(SkippedMessage{info.number, info.uidl, true, {}, true, info.size, consumer.Bytes()});
    }
    return {};
}

// After each message: a full window (or the last message) becomes a commit
// batch; pipelined, the DELEs of whatever batch is durable by now join the
// stream and the window is topped up, so neither the disk nor the DELEs
// stand between two windows of RETRs.
Outcome Retrieval::AfterMessage(bool last)
{
    if (static_cast<int>(ended_.size()) >= groupSize_ || (last && !ended_.empty())) {
        if (posix::Result<> begun = sink_.BeginCommit(); !begun)
            return SinkFailure("the sink could not commit", begun.Failure());
        batches_.push_back({});
        batches_.back().swap(ended_);
    }
    if (last)
        return {};  // Quit() waits for the rest and sends the last DELEs with QUIT
    const bool pipelined = window_ > 1;
    std::vector<int32_t> deles;
    TRY(TakeDurable(!pipelined, &deles));
    if (!options_.keepOnServer)
        TRY(SendDeles(deles));
    // Top the window up once it is half empty: fewer, larger writes.
    if (!pipelined || inFlight_ <= window_ / 2)
        return SendRetrs();
    return {};
}

Outcome Retrieval::TakeDurable(bool wait, std::vector<int32_t>* deles)
{
    MailSink::Durability durable = sink_.Durable(wait);
    for (; durableBatches_ < durable.batches && !batches_.empty(); ++durableBatches_) {
        committed_ += static_cast<int32_t>(batches_.front().size());
        if (deles != nullptr)
            std::copy_if(batches_.front().begin(), batches_.front().end(), std::back_inserter(*deles),
                         [this](int32_t number) { return !notListed_.contains(number); });
        batches_.pop_front();
    }
    if (durable.failed)
        return SinkFailure("the sink could not commit", durable.error);
    return {};
}

// The end of the session. After a failure of the sink the replies still on
// their way are read first (RETR bodies dropped), so that the stream is in
// step. Then the DELEs of what has become durable, with QUIT behind them in
// the same write, and their replies in order.
Outcome Retrieval::Quit(Outcome fetched)
{
    while (!pending_.empty()) {
        Pending next = pending_.front();
        pending_.pop_front();
        Outcome read;
        if (next.retr) {
            Discard discard;
            read = session_.ReadRetr(discard);
            if (!read && read.Failure().status == FetchStatus::ServerUnavailable)
                read = Outcome();
        } else {
            read = ReadOne(next);
        }
        if (!read)
            return fetched ? read : fetched;
    }
    std::vector<int32_t> deles;
    if (Outcome durable = TakeDurable(true, &deles); !durable && fetched)
        fetched = std::move(durable);
    if (options_.keepOnServer)
        deles.clear();
    Outcome done = SendDeles(deles, "QUIT\r\n");
    while (done && !pending_.empty()) {
        Pending next = pending_.front();
        pending_.pop_front();
        done = ReadOne(next);
    }
    if (done)
        done = session_.ReadSimple();
    return fetched ? done : fetched;
}

void Retrieval::Report(int64_t bytes)
{
    state_.bytes += bytes;
    if (!progress_)
        return;
    if (bytes != 0 && state_.bytes - lastReported_ < kProgressStepBytes)
        return;
    lastReported_ = state_.bytes;
    progress_(state_);
}

}  // namespace mail::pop3
