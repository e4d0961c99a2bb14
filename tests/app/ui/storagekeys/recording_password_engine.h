/*
 * Replaces the password engine in tests of the operations around it. An inner class implements the
 * engine interface and passes each call to the recorder, which notes the name, the passwords and,
 * where given, the number of key files. It then checks for cancellation where there is a token,
 * and finally writes to the file or throws the scripted error. Everything is recorded before the
 * first point of failure, so refused and cancelled calls are visible too.
 */
#pragma once

// An engine for the password operations that records what reaches it and
// answers as scripted; its writes change the file's first bytes, as a real
// key-block rewrite changes the file's fingerprint.

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ui/storagekeys/storage_password_engine.h"
#include "base/errors/cancellation_error.h"

namespace tessarine::testing {

class RecordingPasswordEngine {
public:
    // Read on the main actor after the operation ended.
    std::vector<std::string> calls;
    std::vector<std::string> credentialPasswords;  // main first, as laid out for the engine
    // Runs parallel to the passwords after an add call. Changing a password takes no key files and
    // leaves this list as it was.
    std::vector<size_t> keyFileCounts;
    // Set only for descriptors the caller passes in; the one changePassword opens itself says
    // nothing about the caller.
    bool sawWritableDescriptor = false;
    // Scripted before the operation starts.
    std::optional<std::string> mark;
    std::exception_ptr failure;

    // The engine over this recorder, which outlives it.
    std::shared_ptr<const StoragePasswordEngine> engine() { return std::make_shared<Engine>(*this); }

private:
    class Engine final : public StoragePasswordEngine {
    public:
        explicit Engine(RecordingPasswordEngine& recorder) : r_(recorder) {}

        // Gives the scripted mark for whatever path is asked; the path can be checked in the
        // recorded call.
        std::optional<std::string> busiedName(const std::string& path) const override {
            r_.note("busiedName " + path);
            return r_.mark;
        }
        void changePassword(const std::string& path, const std::string& current,
                            const std::string& added) const override {
            r_.note("changePassword");
            r_.credentialPasswords = {current, added};
            // This operation gets a path and not a descriptor, so it opens its own and lets finish
            // close it. If the open fails, the -1 makes the write fail, and that becomes the
            // exception.
            r_.finish(::open(path.c_str(), O_RDWR | O_CLOEXEC), true);
        }
        void addPassword(int fd, std::span<const uint8_t> current, std::span<const int32_t> currentKeys,
                         std::span<const uint8_t> added, std::span<const int32_t> addedKeys,
                         const TVCSectorOpenCancellation* token) const override {
            r_.note("addPassword");
            r_.credentialPasswords = {text(current), text(added)};
            r_.keyFileCounts = {currentKeys.size(), addedKeys.size()};
            // Comes after recording and before the write, so a cancelled call is listed but leaves
            // the file untouched.
            cancelled(token);
            r_.finish(fd, false);
        }
        void addHiddenPassword(int fd, const TVCCredential& main, const TVCCredential& hidden,
                               const TVCCredential& added, std::span<const TVCCredential> protecting,
                               const TVCSectorOpenCancellation* token) const override {
            r_.note("addHiddenPassword");
            r_.takeCredentials({main, hidden, added}, protecting);
            cancelled(token);
            r_.finish(fd, false);
        }
        void addMainPassword(int fd, const TVCCredential& main, const TVCCredential& added,
                             std::span<const TVCCredential> protecting,
                             const TVCSectorOpenCancellation* token) const override {
            r_.note("addMainPassword");
            r_.takeCredentials({main, added}, protecting);
            cancelled(token);
            r_.finish(fd, false);
        }

    private:
        RecordingPasswordEngine& r_;
    };

    // Copies the bytes, because the span is only a view of memory the caller owns.
    static std::string text(std::span<const uint8_t> bytes) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    void note(std::string call) { calls.push_back(std::move(call)); }
    // Flattens the named credentials and then the protected ones into two lists with matching
    // positions. Adding a main password with two protected parts gives four entries: main, added
    // and the two. Earlier contents are cleared, so the lists describe the last such call.
    void takeCredentials(std::vector<TVCCredential> named, std::span<const TVCCredential> protecting) {
        named.insert(named.end(), protecting.begin(), protecting.end());
        credentialPasswords.clear();
        keyFileCounts.clear();
        for (const TVCCredential& credential : named) {
            credentialPasswords.push_back(credential.password);
            // Key files and private keys are counted together: two of the first and one of the
            // second give 3.
            keyFileCounts.push_back(credential.keyFileDescriptors.size() + credential.privateKeyDescriptors.size());
        }
    }
    // A null token means the operation cannot be cancelled.
    static void cancelled(const TVCSectorOpenCancellation* token) {
        if (token && token->isCancelled()) throw CancellationError();
    }
    // Fails as scripted, else rewrites bytes of the head through `fd` (past
    // the prefix the fingerprint leaves out).
    void finish(int fd, bool owned) {
        // F_GETFL returns status flags along with the access mode, so the mask is needed before
        // comparing with O_RDWR.
        if (!owned) sawWritableDescriptor = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
        if (!failure) {
            const char header[] = "rewritten key block";
            // Writes 20 bytes, the 19 characters and the closing zero, at offsets 1024 to 1043.
            // pwrite leaves the file position alone, so a descriptor lent by the caller comes back
            // where it was. A short write counts as a failure.
            if (::pwrite(fd, header, sizeof header, 1024) != ssize_t(sizeof header))
                failure = std::make_exception_ptr(std::runtime_error("the test engine could not write"));
        }
        // Closes before throwing, so the descriptor does not leak on failure; a borrowed one stays
        // open for its owner.
        if (owned && fd >= 0) ::close(fd);
        if (failure) std::rethrow_exception(failure);
    }
};

}  // namespace tessarine::testing
