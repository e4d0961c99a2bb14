#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/keychain/keychain_items.h"

namespace tessarine {

// The hand-over store: one private directory per user on tmpfs, one
// subdirectory per service and one 0600 file per item. Every call works
// relative to the store's directory descriptor. add and consume are exact
// across processes: add never replaces an item, consume takes only the very
// item it read and accepted (write and consume's take hold an flock on the
// service directory, so that neither lets go of a name another item holds).
// A store directory that is a link, owned by someone else or open to group or
// others is refused: every call then fails with interactionNotAllowed (count
// and accounts answer nothing) and nothing is created. accounts() leaves out,
// and logs, an item whose recorded account its file cannot hold.
class HandOverKeychainItems final : public KeychainItems {
public:
    // The store of this process's environment: TESSARINE_KEYCHAIN_DIR, else
    // "keychain" in the runtime directory.
    HandOverKeychainItems();
    // The store at `directory`, an absolute path whose components after the
    // first `firstOwned` characters are ours (created 0700 and checked).
    HandOverKeychainItems(std::string directory, std::string::size_type firstOwned);
    ~HandOverKeychainItems() override;
    HandOverKeychainItems(const HandOverKeychainItems&) = delete;
    HandOverKeychainItems& operator=(const HandOverKeychainItems&) = delete;

    // The environment's store directory and the length of its part that is not ours.
    static std::string defaultDirectory(std::string::size_type& firstOwned);

    const std::string& directory() const noexcept { return directory_; }

    void write(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
    KeychainResult<KeychainData> read(std::string_view service, std::string_view account) override;
    void remove(std::string_view service, std::optional<std::string_view> account) override;
    int count(std::string_view service) override;
    std::vector<std::string> accounts(std::string_view service) override;
    KeychainResult<bool> exists(std::string_view service, std::string_view account) override;
    void add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
    KeychainResult<KeychainData> consume(std::string_view service, std::string_view account,
                                         const Accept& accept) override;

    // File-name form of a service or account: bytes other than letters, digits,
    // '-', '_' and a '.' that is not first are "%XX"; the empty string is "=";
    // a form longer than 200 bytes becomes "#" and the SHA-256 of the string in
    // hex (the file then keeps the account itself).
    static std::string encodeName(std::string_view raw);
    // The string of an encoded name that is not hashed; false for any other name.
    static bool decodeName(std::string_view name, std::string& raw);

private:
    // Answers 0 and a descriptor this object keeps, or an error number.
    int serviceDirectory(std::string_view service, bool create, int& fd);
    int openRoot(bool create);
    // Whether the service directory was removed under us; then every cached
    // descriptor is dropped, so that the next call opens the store anew.
    bool forgetIfRemoved(int serviceFd);
    // The service directory for listing: checked for removal first.
    int checkedServiceDirectory(std::string_view service, int& serviceFd);
    // Opens the item: 0, or the status to answer.
    int openItem(std::string_view service, const std::string& name, int& serviceFd, int& fd);
    int writeFreshTemporary(std::string_view service, std::string_view account, bool hashed,
                            std::span<const uint8_t> data, int& serviceFd, std::string& name);
    // Writes a temporary file holding the item; answers 0 and its name.
    int writeTemporary(int serviceFd, std::string_view account, bool hashed, std::span<const uint8_t> data,
                       std::string& name);
    std::string temporaryName(char kind);

    std::string directory_;
    std::string::size_type firstOwned_;
    std::mutex mutex_;
    int rootFd_ = -1;
    std::map<std::string, int, std::less<>> serviceFds_;
    std::vector<int> retiredFds_;
    std::atomic<bool> refusalLogged_{false};
    std::atomic<unsigned long> counter_{0};
};

}  // namespace tessarine
