/*
 * Stores, finds and clears secrets in the desktop keyring through libsecret's blocking calls.
 * Keyring::Open() settles which session bus to use, makes sure that a Secret Service runs or can
 * be started, and keeps both connections in State for the calls that follow. Lookup(), Store() and
 * Clear() share one course: check the attributes, build a table that borrows them, and make the
 * call with a Deadline thread beside it that cancels it after unlockWait. That wait exists because
 * the call may sit behind an unlock prompt that nobody answers, which is why a call that ran out
 * of time is reported as Locked and not as Failed.
 */
#include "Keyring.h"

#include <posix/Files.h>

#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <libsecret/secret.h>

#if defined(__SANITIZE_THREAD__)
// GLib, GIO and libsecret are not built for ThreadSanitizer: their own
// threads (GDBus's worker, the slice allocator) look like races to it.
// Every program that talks to the keyring links this file.
extern "C" const char* __tsan_default_suppressions()
{
    // "called_from_lib" ignores the intercepted calls that a library makes, "race" the reports
    // with one of its frames in the stack. The names carry the libraries' ABI numbers and match
    // nothing if those change.
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libsecret-1.so.0\n"
           "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libgobject-2.0.so.0\n"
           "race:libsecret-1.so.0\n";
}
#endif

namespace mail {

namespace {

// The schema keeps the pointers it is given, so the names must outlive it, as string literals do.
// Zeroing it first matters: libsecret reads the attributes up to the first one with a null name.
SecretSchema MakeSchema(const char* name, SecretSchemaFlags flags, std::initializer_list<const char*> names)
{
    SecretSchema schema{};
    schema.name = name;
    schema.flags = flags;
    int i = 0;
    for (const char* attribute : names)
        schema.attributes[i++] = {attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

const SecretSchema* SchemaOf(KeyringSchema schema)
{
    // The password schema is what `secret-tool store --label=... service
    // corvane user U server S` writes: the generic one, its name not
    // matched, so that either tool finds the other's items.
    static const SecretSchema password = MakeSchema(
        "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, {"service", "user", "server"});
    // Without DONT_MATCH_NAME the schema's name is part of the match, so a lookup finds only items
    // that were stored under this name.
    static const SecretSchema token = MakeSchema("org.corvane.OAuthRefreshToken", SECRET_SCHEMA_NONE,
                                                 {"host", "user", "token_endpoint", "client_id"});
    return schema == KeyringSchema::Password ? &password : &token;
}

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Table = std::unique_ptr<GHashTable, TableUnref>;

// The table has no destroy functions and copies nothing: its keys and values are the strings
// inside `attributes`, which must stay alive and unchanged as long as the table. The casts only
// satisfy GLib's untyped pointers.
Table TableOf(const KeyringAttributes& attributes)
{
    Table table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : attributes)
        g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    return table;
}

// Turns a GError into text and frees it, so the caller must not touch the error afterwards. A null
// error is allowed and gives "unknown error".
std::string Take(GError* error)
{
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

// Cancels `cancellable` once `wait` has passed, unless the call ended first.
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::chrono::milliseconds wait)
        : thread_([this, cancellable, wait] {
              std::unique_lock lock(mutex_);
              // The predicate covers a call that ended before this thread began to wait: done_ is
              // then already set and nothing is cancelled.
              if (!cv_.wait_for(lock, wait, [this] { return done_; })) {
                  expired_ = true;
                  g_cancellable_cancel(cancellable);
              }
          })
    {
    }
    // Ends the wait early and joins the thread. After that nothing here touches the cancellable,
    // so the caller may drop its reference, but not before.
    ~Deadline()
    {
        {
            // Set under the mutex, or the thread could test done_, miss the notification and sleep
            // out the whole wait while join() blocks.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool Expired()
    {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    // Declared last because members are built in order: the thread uses the mutex, the condition
    // variable and both flags as soon as it starts.
    std::thread thread_;
};

// libsecret speaks to the process's session bus only. A daemon started
// outside the session (by systemd before the desktop, say) takes the bus
// that its first client names; one that has a bus keeps it.
void UseSessionBus(const std::string& address)
{
    // Keeps the test and the setenv() of concurrent callers together. The first address that is
    // not empty wins; a later one finds the variable set.
    static std::mutex guard;
    std::lock_guard lock(guard);
    if (!address.empty() && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 0);
}

bool NameIn(GVariant* names, const char* name)
{
    bool found = false;
    GVariantIter* iter = nullptr;
    const char* each = nullptr;
    g_variant_get(names, "(as)", &iter);
    // "&s" lends each string out of the variant, so there is nothing to free per name.
    while (g_variant_iter_loop(iter, "&s", &each))
        found |= g_strcmp0(each, name) == 0;
    g_variant_iter_free(iter);
    return found;
}

// Is anyone there, or can the bus start one? Without, every later call
// would fail only after the bus's own timeout.
bool HasSecretService(GDBusConnection* connection)
{
    // For each of the two calls: a bus that never replies holds the caller for up to 20 seconds.
    constexpr int kBusCallMs = 10000;
    // The call takes over the floating g_variant_new(). Its error is not asked for: a failure
    // leaves `owner` null and `has` false, and the second question decides.
    GVariant* owner = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        kBusCallMs, nullptr, nullptr);
    gboolean has = FALSE;
    if (owner != nullptr) {
        g_variant_get(owner, "(b)", &has);
        g_variant_unref(owner);
    }
    if (has)
        return true;
    // No owner yet does not mean no keyring: the bus can start the service on first use if it
    // lists the name as activatable.
    GVariant* names = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs,
                                                  nullptr, nullptr);
    if (names == nullptr)
        return false;
    const bool activatable = NameIn(names, "org.freedesktop.secrets");
    g_variant_unref(names);
    return activatable;
}

}  // namespace

// What an open keyring holds. Either pointer may still be null when Open() returns early, so the
// destructor tests each, and it lets go of the service before the connection beneath it.
struct Keyring::State {
    GDBusConnection* connection = nullptr;
    SecretService* service = nullptr;
    std::chrono::milliseconds unlockWait{};
    ~State()
    {
        if (service != nullptr)
            g_object_unref(service);
        if (connection != nullptr)
            g_object_unref(connection);
    }
};

const char* KeyringStatusText(KeyringStatus status)
{
    switch (status) {
    case KeyringStatus::Ok: return "stored";
    case KeyringStatus::NotFound: return "not in the keyring";
    case KeyringStatus::NoService: return "no keyring (no Secret Service on the session bus)";
    case KeyringStatus::Locked: return "keyring locked";
    case KeyringStatus::Failed: return "the keyring failed";
    }
    // Reached only by a value outside the enumeration. With no default above, a compiler can warn
    // of an enumerator that has no text.
    return "the keyring failed";
}

// D-Bus strings must be UTF-8 without NUL bytes. TableOf() also passes bare C strings, so a value
// of "ab", NUL, "c" would otherwise be filed as "ab" and could match another account's item.
bool KeyringAttributesValid(const KeyringAttributes& attributes)
{
    for (const auto& [name, value] : attributes)
        if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
            !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr) ||
            value.find('\0') != std::string::npos)
            return false;
    return true;
}

Keyring::Keyring(std::unique_ptr<State> state) : state_(std::move(state))
{
}
// Defined here, where State is complete, because unique_ptr needs the whole type to delete it.
Keyring::~Keyring() = default;

namespace {

posix::Error NoKeyring(std::string why)
{
    // Code 0, since these reasons come from GLib or from the checks in Open() and have no errno.
    return posix::Error(0, std::move(why));
}

}  // namespace

posix::Result<std::unique_ptr<Keyring>> Keyring::Open(const std::string& busAddress,
                                                      std::chrono::milliseconds unlockWait)
{
    auto state = std::make_unique<State>();
    state->unlockWait = unlockWait;
    GError* error = nullptr;
    UseSessionBus(busAddress);
    // GLib would start a bus of its own (dbus-launch) where none is known.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // With no address in the environment GLib can still use the socket "bus" in XDG_RUNTIME_DIR,
    // so only the lack of both ends the attempt.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr &&
        (runtime == nullptr ||
         !posix::ExistsAt(AT_FDCWD, std::string(runtime) + "/bus", true).ValueOr(false))) {
        return NoKeyring("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    }
    state->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (state->connection == nullptr) {
        return NoKeyring("no session bus: " + Take(error));
    }
    if (!HasSecretService(state->connection)) {
        return NoKeyring("no Secret Service on the session bus");
    }
    state->service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
    if (state->service == nullptr) {
        return NoKeyring("the Secret Service: " + Take(error));
    }
    return std::unique_ptr<Keyring>(new Keyring(std::move(state)));
}

KeyringLookup Keyring::Lookup(KeyringSchema schema, const KeyringAttributes& attributes)
{
    KeyringLookup result;
    if (!KeyringAttributesValid(attributes)) {
        result.status = KeyringStatus::Failed;
        result.detail = "not UTF-8: kept out of the keyring";
        return result;
    }
    Table table = TableOf(attributes);
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    GList* items = nullptr;
    bool expired = false;
    {
        // The inner block ends the Deadline, and with it the thread, before the cancellable is
        // released below. Expired() has to be read inside it.
        Deadline deadline(cancellable, state_->unlockWait);
        items = secret_service_search_sync(
            state_->service, SchemaOf(schema), table.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), cancellable,
            &error);
        expired = deadline.Expired();
    }
    g_object_unref(cancellable);
    // The error decides, not `expired`: the time may run out just as the search succeeds, and its
    // items are then used.
    if (error != nullptr) {
        result.status = expired ? KeyringStatus::Locked : KeyringStatus::Failed;
        result.detail = expired ? "nobody unlocked the keyring in time" : Take(error);
        // Take() frees the error but did not run on this branch.
        if (expired)
            g_error_free(error);
        return result;
    }
    for (GList* l = items; l != nullptr && result.status != KeyringStatus::Ok; l = l->next) {
        SecretItem* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            result.status = KeyringStatus::Locked;
            result.detail = "the keyring stayed locked";
            continue;
        }
        // Returns a reference of its own, given back below; `bytes` points into the value.
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr)
            continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        result.secret = Secret(std::string_view(bytes, length));
        result.status = KeyringStatus::Ok;
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

KeyringStatus Keyring::Store(KeyringSchema schema, const KeyringAttributes& attributes,
                             const std::string& label, const Secret& secret, std::string* detail)
{
    if (!KeyringAttributesValid(attributes)) {
        *detail = "not UTF-8: kept out of the keyring";
        return KeyringStatus::Failed;
    }
    Table table = TableOf(attributes);
    // The length is passed, so a secret with a NUL byte in it is kept whole.
    SecretValue* value =
        secret_value_new(secret.View().data(), static_cast<gssize>(secret.Size()), "text/plain");
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    bool expired = false;
    gboolean stored = FALSE;
    {
        Deadline deadline(cancellable, state_->unlockWait);
        // An item in the default collection with the same attributes is updated, so storing a new
        // password leaves no second item.
        stored =
            secret_service_store_sync(state_->service, SchemaOf(schema), table.get(),
                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable, &error);
        expired = deadline.Expired();
    }
    secret_value_unref(value);
    g_object_unref(cancellable);
    // Tested before `expired`, for the wait can run out in the moment the store completes.
    // `detail` is written only on failure.
    if (stored)
        return KeyringStatus::Ok;
    *detail = expired ? "nobody unlocked the keyring in time" : Take(error);
    if (expired && error != nullptr)
        g_error_free(error);
    // A dismissed prompt is a refusal to unlock, not a failure of the service.
    return expired || detail->find("dismissed") != std::string::npos ? KeyringStatus::Locked
                                                                     : KeyringStatus::Failed;
}

KeyringStatus Keyring::Clear(KeyringSchema schema, const KeyringAttributes& attributes, std::string* detail)
{
    if (!KeyringAttributesValid(attributes))
        return KeyringStatus::Ok;  // nothing of that kind was ever stored
    Table table = TableOf(attributes);
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    bool expired = false;
    {
        Deadline deadline(cancellable, state_->unlockWait);
        (void)secret_service_clear_sync(state_->service, SchemaOf(schema), table.get(), cancellable, &error);
        expired = deadline.Expired();
    }
    g_object_unref(cancellable);
    // The call also returns false when nothing matched, so only the error tells a failure;
    // clearing an absent item is Ok.
    if (error == nullptr)
        return KeyringStatus::Ok;
    *detail = Take(error);
    return expired ? KeyringStatus::Locked : KeyringStatus::Failed;
}

}  // namespace mail
