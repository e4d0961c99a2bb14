#include "app/records/saved_passwords.h"

#include <string.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/records/record_items.h"
#include "engine/crypto/base/secure_bytes.h"
#include "platform/keychain/keychain_json.h"

namespace tessarine {
namespace {

void wipeString(std::string& text) noexcept {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
}

void wipeBytes(KeychainData& data) noexcept {
    if (!data.empty()) explicit_bzero(data.data(), data.size());
}

// Wipes the password string held inside a parsed or built record.
void wipePasswordIn(nlohmann::json& record) noexcept {
    const auto found = record.find("password");
    if (found != record.end() && found->is_string()) wipeString(found->get_ref<std::string&>());
}

struct Observers {
    std::mutex lock;
    uint64_t next = 1;
    std::map<uint64_t, SavedPasswordStore::Observer> list;
};

Observers& observers() {
    static Observers* shared = new Observers;
    return *shared;
}

void postChanged() {
    std::vector<SavedPasswordStore::Observer> current;
    {
        Observers& all = observers();
        std::lock_guard guard(all.lock);
        for (const auto& [token, observer] : all.list) current.push_back(observer);
    }
    for (const auto& observer : current) observer();
}

std::optional<KeychainData> readItem(const Uuid& identifier) {
    auto result = KeychainBackend::shared().perform(
        [&](KeychainItems& items) { return items.read(SavedPasswordStore::service, identifier.text()); });
    if (!result) return std::nullopt;
    return std::move(result).value();
}

}  // namespace

SecretText::SecretText(std::string_view text) : bytes_(std::make_unique<cSecureBytes>()) {
    if (!text.empty() && bytes_->assign(text.data(), int32_t(text.size())) == nullptr) throw std::bad_alloc();
}
SecretText::~SecretText() = default;
SecretText::SecretText(SecretText&&) noexcept = default;
SecretText& SecretText::operator=(SecretText&&) noexcept = default;

std::string_view SecretText::view() const noexcept {
    if (!bytes_ || bytes_->length() == 0) return {};
    return {reinterpret_cast<const char*>(bytes_->data()), size_t(bytes_->length())};
}

namespace {

// The order file browsers use: case-insensitive, digit runs by value. Null
// when ICU has no collator at all; byte order stands in then.
const icu::Collator* standardCollator() {
    static const icu::Collator* collator = [] {
        // The C and POSIX locales map to ICU's en_US_POSIX, whose order is by
        // code point and so case-sensitive: file browsers use the root order there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        icu::Collator* made = icu::Collator::createInstance(locale, status);
        if (U_FAILURE(status) || made == nullptr) {
            delete made;
            status = U_ZERO_ERROR;
            made = icu::Collator::createInstance(icu::Locale::getRoot(), status);
            if (U_FAILURE(status)) {
                delete made;
                made = nullptr;
            }
        }
        if (made != nullptr) {
            status = U_ZERO_ERROR;
            made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
            made->setStrength(icu::Collator::SECONDARY);
        }
        return made;
    }();
    return collator;
}

// A key whose byte order is the collator's order of the text.
std::string sortKey(const icu::Collator& collator, const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::string key(64, '\0');
    int32_t length = collator.getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    if (length > int32_t(key.size())) {
        key.resize(size_t(length));
        length = collator.getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    }
    key.resize(size_t(std::max(length, 0)));
    return key;
}

}  // namespace

bool localizedStandardLess(const std::string& a, const std::string& b) {
    const icu::Collator* collator = standardCollator();
    if (collator == nullptr) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) ? order == UCOL_LESS : a < b;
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
        wipePasswordIn(record);
        records::writeItem(service, identifier.text(), bytes);
    } catch (...) {
        wipePasswordIn(record);
        wipeBytes(bytes);
        throw;
    }
    wipeBytes(bytes);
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
        if (isKey("version")) version_ = value <= 1 ? int64_t(value) : 2;
        return scalar(Type::integer);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Type::other); }
    bool string(string_t& value) override {
        if (depth_ == 1) {
            if (key_ == "password") {
                hasPassword_ = true;
                if (password_) password_->emplace(value);
                wipeString(value);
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
        if (depth_ == 1) key_ = name;
        return true;
    }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return depth_ == 0 ? false : open(); }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::optional<ListedTexts> result() {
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
            if ((wantsInteger && type != Type::integer) || (wantsString && type != Type::string)) mistyped_ = true;
            // A later duplicate of a key replaces what was read.
            if (wantsInteger && type != Type::integer) version_.reset();
        }
        return true;
    }
    bool open() {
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

// The texts of a version-1 record with all four fields, and its password
// into *password when asked; none for anything else.
std::optional<ListedTexts> decodeRecord(std::span<const uint8_t> data, std::optional<SecretText>* password) {
    RecordReader reader(password);
    std::optional<ListedTexts> texts;
    const auto* begin = reinterpret_cast<const char*>(data.data());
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
    stored.password = std::move(*password);
    stored.displayName = std::move(texts->displayName);
    stored.sourceDescription = std::move(texts->sourceDescription);
    return stored;
}

std::optional<SecretText> SavedPasswordStore::password(const Uuid& identifier) {
    auto data = readItem(identifier);
    if (!data) return std::nullopt;
    auto stored = decodeStoredPassword(*data);
    wipeBytes(*data);
    if (!stored) return std::nullopt;
    return std::move(stored->password);
}

bool SavedPasswordStore::hasPassword(const Uuid& identifier) {
    auto data = readItem(identifier);
    if (!data) return false;
    const bool found = decodeRecord(*data, nullptr).has_value();
    wipeBytes(*data);
    return found;
}

int SavedPasswordStore::count() {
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
        auto data = readItem(*identifier);
        if (!data) continue;
        auto texts = decodeRecord(*data, nullptr);
        wipeBytes(*data);
        if (!texts) continue;
        entries.push_back({*identifier, std::move(texts->displayName), std::move(texts->sourceDescription)});
    }
    // One sort key per entry instead of two conversions per comparison.
    const icu::Collator* collator = standardCollator();
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(collator ? sortKey(*collator, entries[i].displayName) : entries[i].displayName, i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SavedPasswordEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
    return sorted;
}

void SavedPasswordStore::forget(const Uuid& identifier) {
    records::removeItems(service, identifier.text());
    postChanged();
}

int SavedPasswordStore::forgetAll() {
    const int before = count();
    records::removeItems(service, std::nullopt);
    postChanged();
    return before;
}

uint64_t SavedPasswordStore::addChangeObserver(Observer observer) {
    Observers& all = observers();
    std::lock_guard guard(all.lock);
    const uint64_t token = all.next++;
    all.list.emplace(token, std::move(observer));
    return token;
}

void SavedPasswordStore::removeChangeObserver(uint64_t token) {
    Observers& all = observers();
    std::lock_guard guard(all.lock);
    all.list.erase(token);
}

}  // namespace tessarine
