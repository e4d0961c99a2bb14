/*
 * Keeps keychain items in the desktop's Secret Service through libsecret, addressed by their
 * service and account attributes. An operation checks its names, takes mutex_, gets a session from
 * currentSession() and builds a SessionUse, which finds the unlocked default collection and makes
 * the session's context current. Item lists and proxies are declared after the SessionUse, so that
 * they are released before it drains the context; the lock goes last. A missing bus or a locked
 * collection surfaces as interactionNotAllowed, or as no effect or an empty result from remove,
 * count and accounts.
 */
#include "platform/keychain/secret_service_keychain_items.h"

#include <algorithm>

#include <libsecret/secret.h>
#include <string.h>

#include "base/memory/wipe_secret.h"

// A Secret Service proxy that refuses every prompt: the store must never ask
// for an unlock or a new collection, it answers "not available" instead.
struct TessarineNoPromptService {
    // GObject treats a pointer to this type as a pointer to its parent, so the parent must stay
    // the first member.
    SecretService parent;
};
struct TessarineNoPromptServiceClass {
    SecretServiceClass parent_class;
};

// Defines tessarine_no_prompt_service_get_type(), which openSession passes to libsecret, and ties
// in the two init functions below by their name prefix.
G_DEFINE_TYPE(TessarineNoPromptService, tessarine_no_prompt_service, SECRET_TYPE_SERVICE)

static GVariant* tessarine_no_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                                          GError** error) {
    // Null with an error set makes the libsecret call that wanted the prompt fail instead of
    // waiting for a person.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the keychain does not prompt");
    return nullptr;
}

static void tessarine_no_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                                      GAsyncReadyCallback callback, gpointer userData) {
    // The refusal travels as a finished task: the callback receives it as its result, and
    // tessarine_no_prompt_finish takes the error out of it.
    g_task_report_new_error(self, callback, userData, reinterpret_cast<gpointer>(&tessarine_no_prompt_async),
                            G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the keychain does not prompt");
}

static GVariant* tessarine_no_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

static void tessarine_no_prompt_service_init(TessarineNoPromptService*) {}

// Blocking and asynchronous prompts are both refused. The finish hook must be replaced together
// with the async one, because it expects the GTask created there.
static void tessarine_no_prompt_service_class_init(TessarineNoPromptServiceClass* klass) {
    SecretServiceClass* service = &klass->parent_class;
    service->prompt_sync = tessarine_no_prompt_sync;
    service->prompt_async = tessarine_no_prompt_async;
    service->prompt_finish = tessarine_no_prompt_finish;
}

namespace tessarine {

namespace {

constexpr const char* contentType = "application/octet-stream";

// Used only when an item is created. Searches pass no schema, so items stored without it are found
// too. The null attribute name ends the attribute list.
const SecretSchema& itemSchema() {
    static const SecretSchema schema = {SecretServiceKeychainItems::schemaName,
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return schema;
}

// One status stands for no bus, a locked collection and a failed call alike; callers cannot tell
// them apart.
KeychainError serviceUnavailable() { return KeychainError(KeychainError::interactionNotAllowed); }

// D-Bus carries attribute values as UTF-8 strings without NUL.
bool attributeText(std::string_view text) {
    // The attribute table holds C strings, so a NUL would cut a name short: "a\0b" would address
    // the item of "a".
    return text.find('\0') == std::string_view::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Takes over one reference and drops it at the end of the scope. It adds none of its own, so what
// goes in must be a reference the caller owns.
template <class T>
struct GObjectRef {
    T* object = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* adopted) : object(adopted) {}
    ~GObjectRef() {
        if (object != nullptr) g_object_unref(object);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    T* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

// Owns the list and one reference to each item in it, so a pointer taken from the list is good
// only while the ItemList lives. No items is a null list, which frees as nothing.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The key of a search or of a new item. The table has no free functions and points into the
// strings of this very object, which is why copying is forbidden and the strings must not change
// while it lives. A null account leaves that attribute out, so a search matches the service's
// items of every account; an empty account is a value like any other and matches only an empty
// one.
struct Attributes {
    std::string service;
    std::string account;
    GHashTable* table;
    Attributes(std::string_view service, const std::string_view* account)
        : service(service), account(account ? std::string(*account) : std::string()) {
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char*>("service"), this->service.data());
        if (account != nullptr) g_hash_table_insert(table, const_cast<char*>("account"), this->account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// Copies the bytes, because secret_value_get only lends them: they go when the SecretValue is
// released.
KeychainData valueBytes(SecretValue* value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
    return KeychainData(begin, begin + length);
}

}  // namespace

// One connection to one bus address. Signals for its proxies queue up in the session's own context
// until drain() runs them. openSession hands out only sessions with both connection and service
// set, but the destructor also has to cope with a half-opened one.
struct SecretServiceKeychainItems::Session {
    std::string address;
    GMainContext* context = nullptr;
    GDBusConnection* connection = nullptr;
    SecretService* service = nullptr;

    ~Session() {
        // What the proxies queued when they went away holds the connection:
        // run it, so that the connection itself goes once nothing needs it.
        if (service != nullptr) g_object_unref(service);
        // This drain runs while the connection is still referenced, the next one runs what
        // releasing it queued. The context goes last, as both need it.
        drain();
        if (connection != nullptr) g_object_unref(connection);
        drain();
        g_main_context_unref(context);
    }

    // Runs what the connection queued for this session's context (signals).
    void drain() {
        // Iterating requires owning the context; when another thread owns it, nothing is run.
        // FALSE keeps the loop from blocking, so it ends as soon as no event is ready.
        if (g_main_context_acquire(context)) {
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_release(context);
        }
    }

    // The default collection when it exists and is unlocked.
    SecretCollection* unlockedDefaultCollection() {
        // The caller owns the reference returned. A failed lookup, a missing collection and a
        // locked one all come out as null; a locked one is let go rather than unlocked, since
        // unlocking could need a prompt.
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, nullptr, &error);
        g_clear_error(&error);
        if (collection != nullptr && secret_collection_get_locked(collection)) {
            g_object_unref(collection);
            collection = nullptr;
        }
        return collection;
    }

    // The collection's items with these attributes, whoever stored them (no
    // schema name is matched); false when the search failed.
    bool search(SecretCollection* collection, const Attributes& attributes, int flags, ItemList& found) {
        GError* error = nullptr;
        found.items = secret_collection_search_sync(collection, nullptr, attributes.table,
                                                    static_cast<SecretSearchFlags>(flags), nullptr, &error);
        // No match and a failure both give a null list, so only the error tells them apart.
        bool ok = error == nullptr;
        g_clear_error(&error);
        return ok;
    }
};

SecretServiceKeychainItems::SecretServiceKeychainItems() = default;

SecretServiceKeychainItems::~SecretServiceKeychainItems() = default;

namespace {

// Opens a session on the session bus; nothing when there is no bus or no
// Secret Service.
std::unique_ptr<SecretServiceKeychainItems::Session> openSession(const std::string& address) {
    auto session = std::make_unique<SecretServiceKeychainItems::Session>();
    session->address = address;
    session->context = g_main_context_new();
    // Proxies made from here on deliver their signals to this session's context. It is popped
    // again before either return, because an abandoned session releases the context in its
    // destructor.
    g_main_context_push_thread_default(session->context);
    GError* error = nullptr;
    // GLib's shared session-bus connection, which libsecret's proxy also
    // takes. Its loss must never end the process (GLib's default for it): the
    // store answers "not available" instead, and connects anew once every
    // reference to the lost connection is gone.
    session->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (session->connection != nullptr) {
        g_dbus_connection_set_exit_on_close(session->connection, FALSE);
        // The shared connection can come back already closed while something still holds it. No
        // proxy is opened on it then, and the caller gets null.
        if (!g_dbus_connection_is_closed(session->connection)) {
            // Opening the proxy as this type is what puts the prompt refusal in force.
            session->service = secret_service_open_sync(tessarine_no_prompt_service_get_type(), nullptr,
                                                        SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
            g_clear_error(&error);
        }
    }
    g_main_context_pop_thread_default(session->context);
    if (session->service == nullptr) return nullptr;
    return session;
}

}  // namespace

// Under mutex_: the session on the current bus, opened again when the bus
// changed or the connection was lost; null without one.
SecretServiceKeychainItems::Session* SecretServiceKeychainItems::currentSession() {
    std::string address;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (found != nullptr) address = found;
    g_free(found);
    // Without a session bus GLib offers to launch one ("autolaunch:"): a
    // service process must not start a bus of its own, so there is none.
    if (address.rfind("autolaunch:", 0) == 0) address.clear();
    // Without a bus the address is empty and differs from that of an open session, so the session
    // is dropped and none is opened. The reset must come before the opening: the old session's
    // references would keep GLib's shared connection alive, even a closed one. Pointers from an
    // earlier call may die here, so an operation calls this once, before it builds its SessionUse.
    if (session_ && (session_->address != address || g_dbus_connection_is_closed(session_->connection)))
        session_.reset();
    if (!session_ && !address.empty()) session_ = openSession(address);
    return session_.get();
}

namespace {

// One operation on a session: the unlocked default collection, and the
// session's queued events run when it ends.
struct SessionUse {
    SecretServiceKeychainItems::Session* session;
    GObjectRef<SecretCollection> collection;
    // A null session is allowed: the object tests false and the destructor has nothing to undo.
    // With a session whose default collection is locked or absent it tests false too, but the
    // context has been pushed and the destructor still pops it.
    explicit SessionUse(SecretServiceKeychainItems::Session* session) : session(session) {
        if (session == nullptr) return;
        // Proxies made during the operation deliver their signals, and free
        // their subscriptions, in the session's context, which drain() runs.
        g_main_context_push_thread_default(session->context);
        collection.object = session->unlockedDefaultCollection();
    }
    ~SessionUse() {
        // Released by hand while the context is still current, so that what this queues is run by
        // the drain below. The pointer is nulled because GObjectRef's own destructor runs after
        // this body and would release it again.
        if (collection) {
            g_object_unref(collection.object);
            collection.object = nullptr;
        }
        if (session == nullptr) return;
        g_main_context_pop_thread_default(session->context);
        session->drain();
    }
    explicit operator bool() const { return static_cast<bool>(collection); }
};

// The secret of the one item of service and account, with the search that
// holds the item (consume deletes it afterwards).
KeychainResult<KeychainData> findSecret(SessionUse& use, std::string_view service, std::string_view account,
                                        ItemList& found) {
    Attributes attributes(service, &account);
    if (!use.session->search(use.collection.get(), attributes, SECRET_SEARCH_LOAD_SECRETS, found))
        return serviceUnavailable();
    // Absent is told apart from unavailable. When several items match, the first in the list is
    // used.
    if (found.items == nullptr) return KeychainError(KeychainError::itemNotFound);
    SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(found.items->data));
    // The item exists but its secret did not load, so the answer is "not available": itemNotFound
    // would make the caller take it for absent.
    if (value == nullptr) return serviceUnavailable();
    KeychainData data = valueBytes(value);
    secret_value_unref(value);
    return data;
}

// What the desktop's keyring manager shows for an item: the application and
// the kind of secret, then the account. The attributes, by which items are
// looked up, stay the service and the account as they are.
std::string itemLabel(const std::string& service, const std::string& account) {
    constexpr std::string_view kOwnPrefix = "com.ombrix.tessarinemount.";
    if (!service.starts_with(kOwnPrefix)) return service + " " + account;
    // For "restore-on-launch.v1" after the prefix and account "a", the last ".v" is at 17 and only
    // a digit follows, so the label becomes "Tessarine Mount restore on launch (a)".
    std::string kind = service.substr(kOwnPrefix.size());
    // A format version ("….v1") means nothing to a person.
    const std::size_t version = kind.rfind(".v");
    // At least one digit must follow ".v", and nothing but digits: "x.v12" is cut to "x", while
    // "x.v" and "x.v1b" stay whole and are shown as "x v" and "x v1b".
    if (version != std::string::npos && version + 2 < kind.size() &&
        kind.find_first_not_of("0123456789", version + 2) == std::string::npos)
        kind.erase(version);
    std::replace(kind.begin(), kind.end(), '-', ' ');
    std::replace(kind.begin(), kind.end(), '.', ' ');
    return "Tessarine Mount " + kind + " (" + account + ")";
}

}  // namespace

void SecretServiceKeychainItems::write(std::string_view service, std::string_view account,
                                       std::span<const uint8_t> data) {
    // write and add report a name that D-Bus cannot carry as an error; the other operations treat
    // its item as absent, since none can be stored here under it.
    if (!attributeText(service) || !attributeText(account)) throw serviceUnavailable();
    std::lock_guard<std::mutex> guard(mutex_);
    SessionUse use(currentSession());
    if (!use) throw serviceUnavailable();
    Session& session = *use.session;
    SecretCollection* collection = use.collection.get();
    Attributes attributes(service, &account);
    // secret_value_new copies the data, so the value does not depend on the caller's span. Our
    // reference is dropped right after the creation, before a failure is thrown.
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()), contentType);
    const std::string label = itemLabel(attributes.service, attributes.account);
    GError* error = nullptr;
    // REPLACE has the service overwrite its matching item instead of adding a second one.
    GObjectRef<SecretItem> created(secret_item_create_sync(collection, &itemSchema(), attributes.table, label.c_str(),
                                                           value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
    secret_value_unref(value);
    bool failed = error != nullptr || !created;
    g_clear_error(&error);
    if (failed) throw serviceUnavailable();
    // Items of the same key stored by other clients (without our schema) are
    // not replaced by the service: remove them, so that one item remains.
    ItemList others;
    // The new item is already stored, so a failed search or deletion from here on is not reported.
    // SECRET_SEARCH_ALL is needed because a search without it returns at most one match.
    if (session.search(collection, attributes, SECRET_SEARCH_ALL, others)) {
        const char* keep = g_dbus_proxy_get_object_path(G_DBUS_PROXY(created.get()));
        for (GList* entry = others.items; entry != nullptr; entry = entry->next) {
            auto* item = static_cast<SecretItem*>(entry->data);
            // The search may return another proxy for the item just created, so it is recognised
            // by its D-Bus path and not by its pointer. Without this check the loop would delete
            // what was just written.
            if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), keep) == 0) continue;
            secret_item_delete_sync(item, nullptr, nullptr);
        }
    }
}

KeychainResult<KeychainData> SecretServiceKeychainItems::read(std::string_view service, std::string_view account) {
    if (!attributeText(service) || !attributeText(account)) return KeychainError(KeychainError::itemNotFound);
    std::lock_guard<std::mutex> guard(mutex_);
    SessionUse use(currentSession());
    if (!use) return serviceUnavailable();
    ItemList found;
    return findSecret(use, service, account, found);
}

void SecretServiceKeychainItems::remove(std::string_view service, std::optional<std::string_view> account) {
    if (!attributeText(service) || (account && !attributeText(*account))) return;
    std::lock_guard<std::mutex> guard(mutex_);
    SessionUse use(currentSession());
    if (!use) return;
    Session& session = *use.session;
    SecretCollection* collection = use.collection.get();
    Attributes attributes(service, account ? &*account : nullptr);
    ItemList found;
    if (!session.search(collection, attributes, SECRET_SEARCH_ALL, found)) return;
    // A deletion that fails is passed over and the remaining items are still tried.
    for (GList* entry = found.items; entry != nullptr; entry = entry->next)
        secret_item_delete_sync(static_cast<SecretItem*>(entry->data), nullptr, nullptr);
}

// Takes no lock itself: accounts() locks mutex_, which one thread must not lock twice.
int SecretServiceKeychainItems::count(std::string_view service) { return static_cast<int>(accounts(service).size()); }

// One name per item found, so an account appears twice when two items share it, and count() counts
// both.
std::vector<std::string> SecretServiceKeychainItems::accounts(std::string_view service) {
    std::vector<std::string> names;
    if (!attributeText(service)) return names;
    std::lock_guard<std::mutex> guard(mutex_);
    SessionUse use(currentSession());
    if (!use) return names;
    Session& session = *use.session;
    SecretCollection* collection = use.collection.get();
    Attributes attributes(service, nullptr);
    ItemList found;
    if (!session.search(collection, attributes, SECRET_SEARCH_ALL, found)) return names;
    for (GList* entry = found.items; entry != nullptr; entry = entry->next) {
        GHashTable* itemAttributes = secret_item_get_attributes(static_cast<SecretItem*>(entry->data));
        if (itemAttributes == nullptr) continue;
        auto* account = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account"));
        // Items without an account attribute are left out here and in count(), though remove()
        // without an account deletes them. The text belongs to the table, so it is copied before
        // the table is released.
        if (account != nullptr) names.emplace_back(account);
        g_hash_table_unref(itemAttributes);
    }
    return names;
}

KeychainResult<bool> SecretServiceKeychainItems::exists(std::string_view service, std::string_view account) {
    if (!attributeText(service) || !attributeText(account)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    SessionUse use(currentSession());
    if (!use) return serviceUnavailable();
    Session& session = *use.session;
    SecretCollection* collection = use.collection.get();
    Attributes attributes(service, &account);
    ItemList found;
    // No secret is loaded, as only the presence of a match counts. A failed search is answered as
    // an error, so that it cannot pass for a missing item.
    if (!session.search(collection, attributes, SECRET_SEARCH_NONE, found)) return serviceUnavailable();
    return found.items != nullptr;
}

void SecretServiceKeychainItems::add(std::string_view service, std::string_view account,
                                     std::span<const uint8_t> data) {
    if (!attributeText(service) || !attributeText(account)) throw serviceUnavailable();
    {
        // One hold of the mutex covers search and creation, so of two threads adding the same key
        // through this object the second finds the first one's item and gets duplicateItem.
        std::lock_guard<std::mutex> guard(mutex_);
        SessionUse use(currentSession());
        if (!use) throw serviceUnavailable();
        Session& session = *use.session;
        SecretCollection* collection = use.collection.get();
        Attributes attributes(service, &account);
        ItemList found;
        if (!session.search(collection, attributes, SECRET_SEARCH_NONE, found)) throw serviceUnavailable();
        if (found.items != nullptr) throw KeychainError(KeychainError::duplicateItem);
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                              static_cast<gssize>(data.size()), contentType);
        const std::string label = itemLabel(attributes.service, attributes.account);
        GError* error = nullptr;
        // CREATE_NONE, unlike the REPLACE in write, does not ask the service to overwrite a
        // matching item.
        GObjectRef<SecretItem> created(secret_item_create_sync(collection, &itemSchema(), attributes.table,
                                                               label.c_str(), value, SECRET_ITEM_CREATE_NONE, nullptr,
                                                               &error));
        secret_value_unref(value);
        bool failed = error != nullptr || !created;
        g_clear_error(&error);
        if (failed) throw serviceUnavailable();
    }
}

KeychainResult<KeychainData> SecretServiceKeychainItems::consume(std::string_view service, std::string_view account,
                                                                 const Accept& accept) {
    if (!attributeText(service) || !attributeText(account)) return KeychainError(KeychainError::itemNotFound);
    std::lock_guard<std::mutex> guard(mutex_);
    SessionUse use(currentSession());
    if (!use) return serviceUnavailable();
    ItemList found;
    // found keeps the very item whose secret is judged, so the deletion below takes that one and
    // not the result of a new search.
    KeychainResult<KeychainData> secret = findSecret(use, service, account, found);
    if (!secret) return secret;
    // Moving takes the buffer out of the result, so data is the one to wipe on the paths below.
    KeychainData data = std::move(secret).value();
    auto* item = static_cast<SecretItem*>(found.items->data);
    // accept runs with mutex_ held, so it must not call back into this store. A refusal leaves the
    // item in place and looks to the caller like an absent one.
    if (!accept(data)) {
        wipeInPlace(data);
        return KeychainError(KeychainError::itemNotFound);
    }
    GError* error = nullptr;
    // The secret is handed out only once its item is deleted; otherwise the copy is wiped and the
    // caller gets an error.
    bool deleted = secret_item_delete_sync(item, nullptr, &error);
    g_clear_error(&error);
    if (!deleted) {
        wipeInPlace(data);
        return serviceUnavailable();
    }
    return data;
}

}  // namespace tessarine
