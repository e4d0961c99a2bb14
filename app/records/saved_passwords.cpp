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

// The texts of a version-1 record with all four fields, and its password
// into *password when asked; none for anything else. The parsed copy of the
// password is wiped before this returns.
std::optional<ListedTexts> decodeRecord(std::span<const uint8_t> data, std::optional<SecretText>* password) {
    nlohmann::json record = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    struct WipeRecord {
        nlohmann::json& record;
        ~WipeRecord() {
            if (record.is_object()) wipePasswordIn(record);
        }
    } wipe{record};
    if (!record.is_object()) return std::nullopt;
    const auto field = [&](const char* key) -> const nlohmann::json* {
        const auto found = record.find(key);
        return found == record.end() ? nullptr : &*found;
    };
    const auto* version = field("version");
    const auto* secret = field("password");
    const auto* displayName = field("displayName");
    const auto* sourceDescription = field("sourceDescription");
    if (!version || !secret || !displayName || !sourceDescription) return std::nullopt;
    if (!version->is_number_integer() || !secret->is_string() || !displayName->is_string() ||
        !sourceDescription->is_string())
        return std::nullopt;
    if (version->get<int64_t>() != 1) return std::nullopt;
    if (password) password->emplace(secret->get_ref<const std::string&>());
    return ListedTexts{displayName->get<std::string>(), sourceDescription->get<std::string>()};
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
