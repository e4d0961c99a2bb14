/*
 * Lays credentials out as the plain records of the C interface and runs the caller's `body` while
 * they are valid. The layout is recursive: each level checks one credential, appends its record
 * and calls the next level, and the innermost one calls `body`. Everything a record points to is
 * therefore alive during `body`, and is released level by level afterwards, also when an exception
 * passes through. `body` must not keep the spans it is given. Main-thread calls are refused with
 * EDEADLK before any work.
 */
#include "engine/interface/open/tvc_credential.h"

#include <cerrno>
#include <cstring>

#include "base/errors/platform_error.h"
#include "engine/crypto/base/secure_bytes.h"
#include "platform/thread/main_thread.h"

namespace tessarine::credential_layout {
namespace {

void refuseMainThread() {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
}

// An empty password is refused here even if the credential has key files, and so is a zero byte,
// which would end the terminated copy early.
bool acceptablePassword(const uint8_t* bytes, size_t length) {
    return bytes && length > 0 && length <= kMaximumPasswordBytes && !std::memchr(bytes, 0, length);
}

// Removes the record its level appended when that level is left.
template <class Record>
class AppendedRecord {
public:
    // Removal in the destructor keeps the list matched to the live levels, also when an inner
    // level or `body` throws.
    AppendedRecord(std::vector<Record>& records, Record record) : records_(records) { records_.push_back(record); }
    ~AppendedRecord() { records_.pop_back(); }
    AppendedRecord(const AppendedRecord&) = delete;
    AppendedRecord& operator=(const AppendedRecord&) = delete;

private:
    std::vector<Record>& records_;
};

// Each credential's level holds its zero-terminated password in secure memory
// (wiped when the level ends) and then runs the next level inside it.
void layOutText(std::span<const TVCCredential> credentials, size_t index,
                std::vector<TVMTVCBorrowedCredential>& records, const std::function<void(TVCCredentialRecords)>& body) {
    // Reached at once for an empty list, so `body` still runs, with an empty span.
    if (index == credentials.size()) {
        body(TVCCredentialRecords(records.data(), records.size()));
        return;
    }
    const TVCCredential& credential = credentials[index];
    const auto* bytes = reinterpret_cast<const uint8_t*>(credential.password.data());
    const size_t length = credential.password.size();
    if (!acceptablePassword(bytes, length)) throw PlatformError::posix(EINVAL);
    cSecureBytes terminated;
    // One byte more than the password for the terminator: "abc" takes 4 bytes, while the record
    // states a length of 3.
    if (!terminated.allocate(int32_t(length + 1))) throw PlatformError::posix(ENOMEM);
    std::memcpy(terminated.data(), bytes, length);
    terminated.data()[length] = 0;
    // Declared after `terminated`, so the record leaves the list before the memory it points to is
    // wiped.
    AppendedRecord level(
        records, TVMTVCBorrowedCredential{terminated.data(), ssize_t(length), credential.keyFileDescriptors.data(),
                                          ssize_t(credential.keyFileDescriptors.size())});
    layOutText(credentials, index + 1, records, body);
}

void textBuilder(std::span<const TVCCredential> credentials, const std::function<void(TVCCredentialRecords)>& body) {
    refuseMainThread();
    // Also bounds the depth of the recursion, which uses one stack frame and one secure allocation
    // per credential.
    if (credentials.size() > kMaximumTextCredentials) throw PlatformError::posix(EINVAL);
    std::vector<TVMTVCBorrowedCredential> records;
    // Room for every record up front, so the appends below never move the array.
    records.reserve(credentials.size());
    layOutText(credentials, 0, records, body);
}

void layOutPrivateKeys(std::span<const TVCCredential> credentials, size_t index,
                       std::vector<TVMTVCPrivateKeyFiles>& records,
                       const std::function<void(TVCCredentialRecords, TVCPrivateKeyRecords)>& body) {
    if (index == credentials.size()) {
        // The text records are built inside the innermost key level, so both lists are complete
        // and alive together when `body` runs.
        textBuilder(credentials, [&](TVCCredentialRecords text) {
            body(text, TVCPrivateKeyRecords(records.data(), records.size()));
        });
        return;
    }
    const auto& keys = credentials[index].privateKeyDescriptors;
    if (keys.size() > kMaximumPrivateKeys) throw PlatformError::posix(EINVAL);
    // A credential without private keys still gets a record, with count 0, so that index i means
    // the same credential in both lists.
    AppendedRecord level(records, TVMTVCPrivateKeyFiles{keys.data(), ssize_t(keys.size())});
    layOutPrivateKeys(credentials, index + 1, records, body);
}

void layOutBorrowed(std::span<const TVCBorrowedUnlockCredential> credentials, size_t index,
                    std::vector<TVMTVCBorrowedCredential>& records,
                    const std::function<void(TVCCredentialRecords)>& body) {
    if (index == credentials.size()) {
        body(TVCCredentialRecords(records.data(), records.size()));
        return;
    }
    const TVCBorrowedUnlockCredential& credential = credentials[index];
    if (!acceptablePassword(credential.password.data(), credential.password.size())) throw PlatformError::posix(EINVAL);
    // Points straight at the caller's password bytes, with no copy and no added terminator;
    // readers must go by the length, and the caller must keep the bytes alive.
    AppendedRecord level(
        records,
        TVMTVCBorrowedCredential{credential.password.data(), ssize_t(credential.password.size()),
                                 credential.keyFileDescriptors.data(), ssize_t(credential.keyFileDescriptors.size())});
    layOutBorrowed(credentials, index + 1, records, body);
}

}  // namespace

void borrowed(std::span<const TVCCredential> credentials, const std::function<void(TVCCredentialRecords)>& body) {
    refuseMainThread();
    // These records have no field for private keys, so such a credential is refused before
    // anything is laid out instead of losing its keys silently.
    for (const auto& credential : credentials)
        if (!credential.privateKeyDescriptors.empty()) throw PlatformError::posix(ENOTSUP);
    textBuilder(credentials, body);
}

void certificate(std::span<const TVCCredential> credentials,
                 const std::function<void(TVCCredentialRecords, TVCPrivateKeyRecords)>& body) {
    refuseMainThread();
    if (credentials.size() > kMaximumTextCredentials) throw PlatformError::posix(EINVAL);
    std::vector<TVMTVCPrivateKeyFiles> records;
    records.reserve(credentials.size());
    layOutPrivateKeys(credentials, 0, records, body);
}

// Accepts one kind of credential at a time: text credentials go through borrowed() with its
// limits, and a mix of both gives EINVAL. With both lists empty, the second path runs `body` with
// an empty span.
void protection(std::span<const TVCCredential> text, std::span<const TVCBorrowedUnlockCredential> borrowedList,
                const std::function<void(TVCCredentialRecords)>& body) {
    refuseMainThread();
    if (!text.empty()) {
        if (!borrowedList.empty()) throw PlatformError::posix(EINVAL);
        borrowed(text, body);
        return;
    }
    if (borrowedList.size() > kMaximumBorrowedCredentials) throw PlatformError::posix(EINVAL);
    std::vector<TVMTVCBorrowedCredential> records;
    records.reserve(borrowedList.size());
    layOutBorrowed(borrowedList, 0, records, body);
}

}  // namespace tessarine::credential_layout

namespace tessarine {

// Looks at none of its arguments and never returns normally: it throws EDEADLK on the main thread
// and ENOTSUP elsewhere.
void TVCHiddenWriteProtectionValidation::validate(int32_t, std::span<const uint8_t>, std::span<const int32_t>,
                                                  std::span<const TVCBorrowedUnlockCredential>) {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    throw PlatformError::posix(ENOTSUP);
}

}  // namespace tessarine
