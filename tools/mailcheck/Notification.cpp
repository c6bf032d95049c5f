/*
 * Tells the desktop about a finished run over the session bus and, if the user clicks "Open",
 * starts the mail reader. Notify drives it: it asks the server for its capabilities, subscribes to
 * its signals, sends up to two notifications and then waits. Waiting links the two sides: Send's
 * result gives it the id and the server's bus name, and OnSignal matches incoming signals against
 * them and stores the clicked key. TargetOf turns that key back into a path from the list
 * OpenActions built.
 */
#include "Notification.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <posix/Process.h>
#include <unistd.h>
#include <sstream>
#include <systemd/sd-bus.h>

// The process environment, which OpenDestination copies for the program it starts.
extern char** environ;

namespace mailcheck {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Corvane";
// The key that servers run on a click on the bubble itself.
constexpr const char* kDefaultAction = "default";
constexpr const char* kActionPrefix = "open:";

// Flushing first lets messages still queued go out before the connection closes. A unique_ptr
// skips its deleter for null, so the raw pointer of a failed call can be wrapped without a check.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
// Releasing the slot also ends the signal subscription it stands for, so OnSignal is not called
// with its data pointer afterwards.
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Replaces the characters that would otherwise be read as tags or entities in a body with markup:
// "A&B <x>" becomes "A&amp;B &lt;x&gt;".
std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

// An empty list stands for a failed call as well as for a server that reports nothing. Notify then
// offers no actions and sends the body as plain text.
std::vector<std::string> Capabilities(sd_bus* bus)
{
    sd_bus_message* raw = nullptr;
    std::vector<std::string> caps;
    if (sd_bus_call_method(bus, kService, kPath, kService, "GetCapabilities", nullptr, &raw, "") < 0)
        return caps;
    Message reply(raw);
    char** list = nullptr;
    // The caller owns both the array and its strings, so each string is freed once copied and the
    // array after them.
    if (sd_bus_message_read_strv(reply.get(), &list) >= 0 && list != nullptr) {
        for (char** p = list; *p != nullptr; ++p) {
            caps.emplace_back(*p);
            std::free(*p);
        }
        std::free(list);
    }
    return caps;
}

bool Has(const std::vector<std::string>& caps, const char* cap)
{
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// Calls Notify; the id, or 0 with *error set.
uint32_t Send(sd_bus* bus, const std::string& summary, const std::string& body,
              const std::vector<std::string>& actions, const char* category, std::string* error,
              std::string* server = nullptr)
{
    sd_bus_message* raw = nullptr;
    // From here on r carries the first failure: each later step runs only while r is not negative,
    // so a half-built message is never sent and the cleanup at the end is shared.
    int r = sd_bus_message_new_method_call(bus, &raw, kService, kPath, kService, "Notify");
    Message call(raw);
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "susss", kAppName, 0u, "mail-unread", summary.c_str(),
                                  body.c_str());
    // The actions form one array of strings that alternates key and label. It is opened and closed
    // even when empty, because the call's signature needs it.
    if (r >= 0)
        r = sd_bus_message_open_container(call.get(), 'a', "s");
    for (size_t i = 0; r >= 0 && i < actions.size(); ++i)
        r = sd_bus_message_append_basic(call.get(), 's', actions[i].c_str());
    if (r >= 0)
        r = sd_bus_message_close_container(call.get());
    // Two hints, then -1, which leaves the time on screen to the server.
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "a{sv}i", 2, "category", "s", category, "desktop-entry", "s",
                                  "corvane", -1);
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message* replyRaw = nullptr;
    if (r >= 0)
        r = sd_bus_call(bus, call.get(), 0, &failure, &replyRaw);
    Message reply(replyRaw);
    uint32_t id = 0;
    if (r >= 0)
        r = sd_bus_message_read(reply.get(), "u", &id);
    // The reply's sender is the server's unique name, whereas the call was addressed to its
    // well-known one. Signals arrive under the unique name, so OnSignal needs this one to compare.
    if (r >= 0 && server != nullptr && sd_bus_message_get_sender(reply.get()) != nullptr)
        *server = sd_bus_message_get_sender(reply.get());
    // An id of 0 counts as a failure even when the call went through, and is reported as EPROTO if
    // the bus gave no message of its own.
    if (r < 0 || id == 0)
        *error = failure.message != nullptr ? failure.message : std::strerror(r < 0 ? -r : EPROTO);
    sd_bus_error_free(&failure);
    return r < 0 ? 0 : id;
}

// Shared by Notify, which fills in id and server after sending, and OnSignal, which gets it as its
// data pointer. It has to outlive the subscription.
struct Waiting {
    uint32_t id = 0;
    std::string server;  // its unique name: another client's signal is no click
    std::string action;  // the key clicked
    bool closed = false;
};

// Runs inside sd_bus_process, on the thread that waits. The match covers the whole notification
// service, so signals about other programs' bubbles arrive too and are dropped by comparing the
// id. Returning 0 lets the bus go on with the message.
int OnSignal(sd_bus_message* m, void* data, sd_bus_error*)
{
    auto* waiting = static_cast<Waiting*>(data);
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || waiting->server != sender)
        return 0;
    uint32_t id = 0;
    if (sd_bus_message_is_signal(m, kService, "ActionInvoked")) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "us", &id, &key) >= 0 && id == waiting->id && key != nullptr) {
            waiting->action = key;
            // A click ends the wait by itself, whether or not a close signal follows.
            waiting->closed = true;
        }
    } else if (sd_bus_message_is_signal(m, kService, "NotificationClosed")) {
        if (sd_bus_message_read(m, "u", &id) >= 0 && id == waiting->id)
            waiting->closed = true;
    }
    return 0;
}

// Waits for the click or the close of `waiting->id`, at most kActionWait.
void WaitForAction(sd_bus* bus, Waiting* waiting)
{
    // A fixed deadline on the steady clock: unrelated signals wake the loop but do not extend the
    // wait, and changes to the system time do not affect it.
    const auto deadline = std::chrono::steady_clock::now() + kActionWait;
    while (!waiting->closed) {
        // A positive result means that something was processed and more may be queued, so the loop
        // goes round again before it sleeps. A click that came in while Notify was still sending
        // is thus found before any waiting.
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return;  // the bus went away
        if (r > 0)
            continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return;
        if (sd_bus_wait(bus, std::chrono::duration_cast<std::chrono::microseconds>(left).count()) < 0)
            return;
    }
}

// The "Open" actions, in pairs of key and label, and the destination of each.
std::vector<std::string> OpenActions(const std::vector<ArrivedMail>& arrived,
                                     std::vector<std::string>* targets)
{
    std::vector<std::string> actions;
    for (const ArrivedMail& a : arrived) {
        // Accounts without a destination take no place in targets, so the number in a key is an
        // index into targets and not into arrived. With destinations "/a", none and "/c", the keys
        // are "default" and "open:1", and targets holds "/a" and "/c".
        if (a.destination.empty() || targets->size() == kMaxOpenActions)
            continue;
        const bool first = targets->empty();
        actions.push_back(first ? kDefaultAction : kActionPrefix + std::to_string(targets->size()));
        actions.push_back(first ? "Open" : "Open " + a.name);
        targets->push_back(a.destination);
    }
    return actions;
}

// The reverse of OpenActions' numbering: "default" gives targets[0] and "open:1" gives targets[1].
// An empty key, left when the bubble was closed or the time ran out without a click, gives null,
// as does an index beyond the list.
const std::string* TargetOf(const std::string& key, const std::vector<std::string>& targets)
{
    size_t index = 0;
    if (key == kDefaultAction)
        index = 0;
    else if (key.rfind(kActionPrefix, 0) == 0)
        index = std::strtoul(key.c_str() + std::strlen(kActionPrefix), nullptr, 10);
    else
        return nullptr;
    return index < targets.size() ? &targets[index] : nullptr;
}

}  // namespace

bool NeedsTheUser(status_t status)
{
    return status == B_MAIL_WRONG_PASSWORD || status == B_MAIL_BAD_CREDENTIALS ||
           status == B_MAIL_UNKNOWN_USER || status == B_MAIL_SIGN_IN_NEEDED ||
           status == B_MAIL_SIGN_IN_FAILED || status == B_MAIL_KEYRING_LOCKED || status == B_MAIL_NO_PASSWORD;
}

// Summed in a wider type than the single int32 counts, so that adding up many accounts does not
// overflow.
std::string ArrivalText(const std::vector<ArrivedMail>& arrived)
{
    long long total = 0;
    std::string parts;
    for (const ArrivedMail& a : arrived) {
        total += a.count;
        parts += (parts.empty() ? "" : ", ") + a.name + " " + std::to_string(a.count);
    }
    return std::to_string(total) + (total == 1 ? " new message: " : " new messages: ") + parts;
}

std::string NeedsUserTitle(const std::vector<NeedsUser>& needs)
{
    return needs.size() == 1 ? "Mail check: " + needs[0].name + " needs you"
                             : "Mail check: " + std::to_string(needs.size()) + " accounts need you";
}

// The names are escaped only if the server reads markup; a server that shows plain text would
// display the entities literally.
std::string NeedsUserBody(const std::vector<NeedsUser>& needs, bool markup)
{
    std::string body;
    for (const NeedsUser& n : needs)
        body += (body.empty() ? "" : "\n") + (markup ? Escaped(n.name) : n.name) + ": " + n.what;
    return body;
}

bool OpenDestination(const std::string& reader, const std::string& destination)
{
    std::vector<std::string> words;
    // Split at whitespace with no quoting, so an argument of the reader cannot contain a blank.
    // The destination is added afterwards as one word: "reader -f" with "/m/My Mail" gives three
    // words.
    std::istringstream split(reader.empty() ? std::string("xdg-open") : reader);
    for (std::string word; split >> word;)
        words.push_back(word);
    words.push_back(destination);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    // Not waited for: the reader outlives us.
    return posix::SpawnProgram(words, env, STDOUT_FILENO, STDERR_FILENO).Ok();
}

void Notify(const std::vector<ArrivedMail>& arrived, const std::vector<NeedsUser>& needs,
            const std::string& reader, std::FILE* err)
{
    if (arrived.empty() && needs.empty())
        return;
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_user(&raw);
    Bus bus(raw);
    if (r < 0) {
        std::fprintf(err, "mailcheck: no notification: no session bus (%s)\n", std::strerror(-r));
        return;
    }
    const std::vector<std::string> caps = Capabilities(bus.get());
    // Declared after bus and before slot. Destruction runs in reverse, so the subscription goes
    // first, then the data it points to, and the connection last.
    Waiting waiting;
    Slot slot;
    std::vector<std::string> targets, actions;
    if (!arrived.empty() && Has(caps, "actions")) {
        actions = OpenActions(arrived, &targets);
        sd_bus_slot* s = nullptr;
        // Subscribed before the bubble exists, so that no click is missed.
        if (!actions.empty() &&
            sd_bus_match_signal(bus.get(), &s, nullptr, kPath, kService, nullptr, OnSignal, &waiting) >= 0)
            slot.reset(s);
        else
            actions.clear();
    }
    // Shared by both calls: if the first one fails, the second is not tried and a single line
    // reports the problem.
    std::string error;
    if (!arrived.empty())
        waiting.id =
            Send(bus.get(), ArrivalText(arrived), "", actions, "email.arrived", &error, &waiting.server);
    if (!needs.empty() && error.empty())
        (void)Send(bus.get(), NeedsUserTitle(needs), NeedsUserBody(needs, Has(caps, "body-markup")), {},
                   "email", &error);
    if (!error.empty()) {
        std::fprintf(err, "mailcheck: no notification: %s\n", error.c_str());
        return;
    }
    // Without a subscription no click could be noticed, so there is nothing to wait for. This is
    // also the way out when no mail arrived or no account had a destination to open.
    if (waiting.id == 0 || !slot)
        return;
    WaitForAction(bus.get(), &waiting);
    if (const std::string* target = TargetOf(waiting.action, targets); target != nullptr) {
        if (!OpenDestination(reader, *target))
            std::fprintf(err, "mailcheck: could not start %s\n",
                         reader.empty() ? "xdg-open" : reader.c_str());
    }
}

}  // namespace mailcheck
