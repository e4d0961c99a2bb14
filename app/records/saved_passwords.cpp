/*
 * Stores passwords as JSON records in the keychain, one item per identifier, and tells observers
 * when the set changes. Reading goes through decodeRecord, which drives a RecordReader first from
 * the quick PlainRecordScanner and, if the text is not in its plain form, again from nlohmann's
 * parser. The password lands in a SecretText or, for listing and existence checks, nowhere; the
 * raw item bytes are wiped after decoding. Observers are the only state kept in memory, guarded by
 * their own lock.
 */
#include "app/records/saved_passwords.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/records/record_items.h"
#include "base/memory/secure_wipe.h"
#include "base/memory/wipe_secret.h"
#include "engine/crypto/base/secure_bytes.h"
#include "platform/keychain/keychain_json.h"
#include "platform/text/localized_standard_order.h"

namespace tessarine {
namespace {

// Wipes the password string held inside a parsed or built record.
void wipePasswordIn(nlohmann::json& record) noexcept {
    // get_ref reaches the string inside the record itself; get would return a copy and leave the
    // original unwiped.
    const auto found = record.find("password");
    if (found != record.end() && found->is_string()) wipeSecret(found->get_ref<std::string&>());
}

struct Observers {
    std::mutex lock;
    uint64_t next = 1;
    std::map<uint64_t, SavedPasswordStore::Observer> list;
};

// Allocated once and never destroyed, so it stays usable while other static objects are being torn
// down at exit.
Observers& observers() {
    static Observers* shared = new Observers;
    return *shared;
}

void postChanged() {
    // The observers are copied under the lock and called after it is released, so an observer may
    // add or remove observers without deadlocking on the mutex. One that is removed after the copy
    // was made can still be called this once. They run on the thread that made the change, in the
    // order of their tokens.
    std::vector<SavedPasswordStore::Observer> current;
    {
        Observers& all = observers();
        std::lock_guard guard(all.lock);
        for (const auto& [token, observer] : all.list) current.push_back(observer);
    }
    for (const auto& observer : current) observer();
}

std::optional<KeychainData> readAccount(std::string_view account) {
    auto result = KeychainBackend::shared().perform(
        [&](KeychainItems& items) { return items.read(SavedPasswordStore::service, account); });
    // Every read error becomes none, so callers cannot tell a missing item from a keychain that
    // refused.
    if (!result) return std::nullopt;
    return std::move(result).value();
}

std::optional<KeychainData> readItem(const Uuid& identifier) { return readAccount(identifier.text()); }

}  // namespace

SecretText::SecretText(std::string_view text) : bytes_(std::make_unique<cSecureBytes>()) {
    // Empty text skips the assignment and leaves the buffer at length 0, which view() returns as
    // an empty view.
    if (!text.empty() && bytes_->assign(text.data(), int32_t(text.size())) == nullptr) throw std::bad_alloc();
}
// The unique_ptr needs the complete cSecureBytes to delete it, hence the definitions here. A
// moved-from object holds a null pointer, which view() also reports as empty.
SecretText::~SecretText() = default;
SecretText::SecretText(SecretText&&) noexcept = default;
SecretText& SecretText::operator=(SecretText&&) noexcept = default;

std::string_view SecretText::view() const noexcept {
    if (!bytes_ || bytes_->length() == 0) return {};
    return {reinterpret_cast<const char*>(bytes_->data()), size_t(bytes_->length())};
}

void SavedPasswordStore::save(std::string_view password, const Uuid& identifier, const std::string& displayName,
                              const std::string& sourceDescription) {
    nlohmann::json record = {{"version", 1},
                             {"password", std::string(password)},
                             {"displayName", displayName},
                             {"sourceDescription", sourceDescription}};
    KeychainData bytes;
    try {
        bytes = keychainJSONBytes(record);
        // The record's copy is wiped as soon as the bytes exist, before the keychain call. If that
        // call throws, the handler wipes the record again, which does no harm, and then the bytes.
        wipePasswordIn(record);
        records::writeItem(service, identifier.text(), bytes);
    } catch (...) {
        wipePasswordIn(record);
        wipeInPlace(bytes);
        throw;
    }
    wipeInPlace(bytes);
    // Reached only after a successful write, so a failed save notifies nobody.
    postChanged();
}

namespace {

struct ListedTexts {
    std::string displayName;
    std::string sourceDescription;
};

// Reads a record's four fields as the parser meets them, without building a
// document: the password goes straight from the parser's buffer (which is
// wiped then) into secure memory, or nowhere when only the texts are wanted.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RecordReader(std::optional<SecretText>* password) : password_(password) {}

    bool null() override { return scalar(Type::other); }
    bool boolean(bool) override { return scalar(Type::other); }
    bool number_integer(number_integer_t value) override {
        if (isKey("version")) version_ = value;
        return scalar(Type::integer);
    }
    bool number_unsigned(number_unsigned_t value) override {
        // A large unsigned value might not fit the signed field, so everything above 1 becomes 2,
        // which result() refuses just the same.
        if (isKey("version")) version_ = value <= 1 ? int64_t(value) : 2;
        return scalar(Type::integer);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Type::other); }
    bool string(string_t& value) override {
        if (depth_ == 1) {
            if (key_ == "password") {
                // The secure copy is made before the wipe, since value is the caller's own buffer.
                // The flag is set even when no password was asked for, because result() demands
                // the field in either case.
                hasPassword_ = true;
                if (password_) password_->emplace(value);
                wipeSecret(value);
            } else if (key_ == "displayName") {
                displayName_ = value;
            } else if (key_ == "sourceDescription") {
                sourceDescription_ = value;
            }
        }
        return scalar(Type::string);
    }
    bool binary(binary_t&) override { return scalar(Type::other); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& name) override {
        // Names inside nested objects are ignored, so a "password" within some other value is
        // never taken for the record's own.
        if (depth_ == 1) key_ = name;
        return true;
    }
    bool end_object() override { return --depth_, true; }
    // Returning false stops the parser; a record that starts with an array is rejected at once.
    bool start_array(std::size_t) override { return depth_ == 0 ? false : open(); }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::optional<ListedTexts> result() {
        // An absent version compares unequal to 1 and is refused too. The texts are moved out, so
        // this is to be called once.
        if (mistyped_ || version_ != 1 || !hasPassword_ || !displayName_ || !sourceDescription_) return std::nullopt;
        return ListedTexts{std::move(*displayName_), std::move(*sourceDescription_)};
    }

private:
    enum class Type { integer, string, other };

    bool isKey(const char* name) const { return depth_ == 1 && key_ == name; }

    // A value at the top level, or one inside a nested value.
    bool scalar(Type type) {
        if (depth_ == 0) return false;  // the record is no object
        if (depth_ == 1) {
            const bool wantsInteger = key_ == "version";
            const bool wantsString = key_ == "password" || key_ == "displayName" || key_ == "sourceDescription";
            // The flag is never cleared: a password given first as a number and then as a string
            // still spoils the record. Unknown keys may hold any type.
            if ((wantsInteger && type != Type::integer) || (wantsString && type != Type::string)) mistyped_ = true;
            // A later duplicate of a key replaces what was read.
            if (wantsInteger && type != Type::integer) version_.reset();
        }
        return true;
    }
    bool open() {
        // A nested object or array counts as a value of the wrong type for the four known keys,
        // and is skipped over for others.
        if (depth_ == 1) scalar(Type::other);
        ++depth_;
        return true;
    }

    std::optional<SecretText>* password_;
    int depth_ = 0;
    std::string key_;
    bool mistyped_ = false;
    bool hasPassword_ = false;
    std::optional<int64_t> version_;
    std::optional<std::string> displayName_;
    std::optional<std::string> sourceDescription_;
};

// Records as this store writes them: one flat object whose values are
// unsigned integers or strings of printable ASCII without escapes. Feeds the
// reader the events the general parser would and answers true, or answers
// false as soon as the text leaves that form (the general parser decides
// then, with a fresh reader). Most of listing's own time went to the general
// parser's character-by-character reading.
class PlainRecordScanner {
public:
    PlainRecordScanner(const char* begin, const char* end) : at_(begin), end_(end) {}
    ~PlainRecordScanner() {
        // The buffer held the password: wipe all of it, not only the last token.
        token_.resize(token_.capacity());
        wipeSecret(token_);
    }
    PlainRecordScanner(const PlainRecordScanner&) = delete;
    PlainRecordScanner& operator=(const PlainRecordScanner&) = delete;

    bool scan(RecordReader& reader) {
        skipSpace();
        // size_t(-1) is how nlohmann reports an object whose size is not known in advance, as in
        // text formats.
        if (!take('{') || !reader.start_object(std::size_t(-1))) return false;
        skipSpace();
        if (!take('}')) {
            for (;;) {
                // token_ serves for names and values in turn; the reader has copied what it needs
                // before the next token overwrites it. After a comma a name is required, so
                // {"version":1,} fails here.
                if (!stringToken() || !reader.key(token_)) return false;
                skipSpace();
                if (!take(':')) return false;
                skipSpace();
                if (at_ == end_) return false;
                if (*at_ == '"') {
                    if (!stringToken() || !reader.string(token_)) return false;
                } else {
                    uint64_t value = 0;
                    // true, null, negative numbers and nested values have no leading digit, so
                    // they end the scan and go to the general parser.
                    if (!unsignedToken(value) || !reader.number_unsigned(value)) return false;
                }
                skipSpace();
                if (take(',')) {
                    skipSpace();
                    continue;
                }
                if (!take('}')) return false;
                break;
            }
        }
        if (!reader.end_object()) return false;
        skipSpace();
        // Text after the closing brace also leaves the plain form.
        return at_ == end_;
    }

private:
    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }
    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }
    // A string of printable ASCII without escapes into token_.
    bool stringToken() {
        if (!take('"')) return false;
        const char* start = at_;
        while (at_ != end_ && *at_ != '"') {
            const auto c = static_cast<unsigned char>(*at_);
            // A display name such as "Büro" ends the quick path here, whether its umlaut was
            // stored as raw UTF-8 or as a backslash escape.
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++at_;
        }
        if (at_ == end_) return false;
        token_.assign(start, at_);
        ++at_;
        return true;
    }
    // Zero or a digit run without leading zero, short enough never to overflow.
    bool unsignedToken(uint64_t& value) {
        const char* start = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') value = value * 10 + uint64_t(*at_++ - '0');
        const auto digits = at_ - start;
        // Eighteen nines still fit 64 bits. "0" passes, "01" does not, and neither does an empty
        // run.
        if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
        // A fraction or exponent makes it a floating-point number.
        return at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E');
    }

    const char* at_;
    const char* end_;
    std::string token_;
};

// The texts of a version-1 record with all four fields, and its password
// into *password when asked; none for anything else.
std::optional<ListedTexts> decodeRecord(std::span<const uint8_t> data, std::optional<SecretText>* password) {
    std::optional<ListedTexts> texts;
    const auto* begin = reinterpret_cast<const char*>(data.data());
    {
        RecordReader reader(password);
        // The scanner is a temporary, destroyed and its buffer wiped before the body runs. A
        // complete scan settles the matter: if the fields are wrong, the general parser would see
        // the same events, so it is not tried.
        if (PlainRecordScanner(begin, begin + data.size()).scan(reader)) {
            texts = reader.result();
            if (!texts && password) password->reset();
            return texts;
        }
    }
    // The abandoned scan may already have stored a password. It is dropped, and a new reader
    // starts with no leftover depth, key or flags.
    if (password) password->reset();
    RecordReader reader(password);
    if (nlohmann::json::sax_parse(begin, begin + data.size(), &reader)) texts = reader.result();
    if (!texts && password) password->reset();
    return texts;
}

}  // namespace

std::optional<SavedPasswordStore::StoredPassword> SavedPasswordStore::decodeStoredPassword(
    std::span<const uint8_t> data) {
    std::optional<SecretText> password;
    auto texts = decodeRecord(data, &password);
    if (!texts) return std::nullopt;
    StoredPassword stored;
    stored.version = 1;
    // Dereferencing is valid because result() gives texts only when a password string was met, and
    // the reader filled the optional at that moment.
    stored.password = std::move(*password);
    stored.displayName = std::move(texts->displayName);
    stored.sourceDescription = std::move(texts->sourceDescription);
    return stored;
}

std::optional<SecretText> SavedPasswordStore::password(const Uuid& identifier) {
    auto data = readItem(identifier);
    if (!data) return std::nullopt;
    auto stored = decodeStoredPassword(*data);
    // Wiped before the result is looked at, so the raw bytes are cleared for undecodable records
    // as well.
    wipeInPlace(*data);
    if (!stored) return std::nullopt;
    return std::move(stored->password);
}

bool SavedPasswordStore::hasPassword(const Uuid& identifier) {
    auto data = readItem(identifier);
    if (!data) return false;
    // Decodes the whole record, so an item that password() could not use counts as absent. The
    // null pointer keeps the password from being copied into secure memory.
    const bool found = decodeRecord(*data, nullptr).has_value();
    wipeInPlace(*data);
    return found;
}

int SavedPasswordStore::count() {
    // Nothing is decoded, so the number can be higher than the size of loadAll's list, which skips
    // unusable items.
    return KeychainBackend::shared().perform([](KeychainItems& items) { return items.count(service); });
}

std::vector<SavedPasswordEntry> SavedPasswordStore::loadAll() {
    const auto accounts =
        KeychainBackend::shared().perform([](KeychainItems& items) { return items.accounts(service); });
    std::vector<SavedPasswordEntry> entries;
    entries.reserve(accounts.size());
    for (const auto& account : accounts) {
        const auto identifier = Uuid::parse(account);
        if (!identifier) continue;
        // An account in the identifier's own spelling (upper-case) is read as
        // listed, without spelling the identifier out again.
        const bool canonical =
            std::none_of(account.begin(), account.end(), [](char c) { return c >= 'a' && c <= 'f'; });
        // save, password and forget address items by the identifier's own text. An account listed
        // in lower case is therefore looked up under that spelling, and skipped if nothing is
        // stored there.
        auto data = canonical ? readAccount(account) : readItem(*identifier);
        if (!data) continue;
        auto texts = decodeRecord(*data, nullptr);
        wipeInPlace(*data);
        if (!texts) continue;
        entries.push_back({*identifier, std::move(texts->displayName), std::move(texts->sourceDescription)});
    }
    // One sort key per entry instead of two conversions per comparison.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(localizedStandardSortKey(entries[i].displayName), i);
    // Stable, so entries with equal sort keys keep the order in which the keychain listed them.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SavedPasswordEntry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once in keys, so no entry is moved from twice.
    for (const auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
    return sorted;
}

void SavedPasswordStore::forget(const Uuid& identifier) {
    records::removeItems(service, identifier.text());
    // Sent even if there was no item to remove.
    postChanged();
}

int SavedPasswordStore::forgetAll() {
    // Taken before the removal, since afterwards nothing is left to count; it includes items that
    // loadAll would skip.
    const int before = count();
    records::removeItems(service, std::nullopt);
    postChanged();
    return before;
}

uint64_t SavedPasswordStore::addChangeObserver(Observer observer) {
    Observers& all = observers();
    std::lock_guard guard(all.lock);
    // Numbering starts at 1 and moves on with each call, so a removed observer's token is not
    // given to a later one.
    const uint64_t token = all.next++;
    all.list.emplace(token, std::move(observer));
    return token;
}

void SavedPasswordStore::removeChangeObserver(uint64_t token) {
    Observers& all = observers();
    std::lock_guard guard(all.lock);
    // An unknown or already removed token changes nothing.
    all.list.erase(token);
}

}  // namespace tessarine
