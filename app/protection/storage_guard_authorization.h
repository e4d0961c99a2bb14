#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/protection/polkit_text_agent.h"
#include "guard/protocol/authorization_form.h"

namespace tessarine {

// What a self-check sends as its administrator's proof; absent is the empty
// proof (no bytes), which is not the same as a form of 32 zero bytes.
using StorageGuardAuthorizationBody = std::optional<std::array<uint8_t, StorageGuardAuthorizationForm::kLength>>;

// An authorization held by a self-check: its form, and the freeing of it.
class StorageGuardSecurityAuthorization {
public:
    virtual ~StorageGuardSecurityAuthorization() = default;
    virtual const std::array<uint8_t, StorageGuardAuthorizationForm::kLength>& externalForm() const noexcept = 0;
    // Destroys the rights: wipes the form once; a second call does nothing.
    virtual void free() noexcept = 0;
};

// One administrator approval, carried by one request. Freeing it (with the
// holder's explicit free or at its end) wipes the form: the rights cannot be
// sent again from this object. The form is never logged.
class StorageGuardAuthorizationLease final : public StorageGuardSecurityAuthorization {
public:
    using Form = std::array<uint8_t, StorageGuardAuthorizationForm::kLength>;

    // `agent` asks the person while the lease is held, where one is needed.
    explicit StorageGuardAuthorizationLease(const Form& form, std::unique_ptr<PolkitTextAgent> agent = nullptr) noexcept
        : externalForm_(form), agent_(std::move(agent)) {}
    ~StorageGuardAuthorizationLease() { free(); }
    StorageGuardAuthorizationLease(const StorageGuardAuthorizationLease&) = delete;
    StorageGuardAuthorizationLease& operator=(const StorageGuardAuthorizationLease&) = delete;

    const Form& externalForm() const noexcept override { return externalForm_; }
    // Whether the approval is still held (not freed yet).
    bool holdsReference() const noexcept { return held_; }
    void free() noexcept override;

private:
    Form externalForm_;
    std::unique_ptr<PolkitTextAgent> agent_;
    bool held_ = true;
};

// The approval for `right`. Interactive: a form asking the right for this
// process; the service has polkit ask an administrator for it, through the
// agent of this process's session (or, at a terminal, polkit's text agent
// for as long as the lease is held), while the request waits. A process
// running as root, and a name that is no right, get
// StorageGuardClientFailure::authorizationDenied. Not
// interactive: a form that holds no right, for the self-checks that prove
// the service refuses it.
std::unique_ptr<StorageGuardAuthorizationLease> acquireAdministratorRight(bool interactive, const std::string& right);

}  // namespace tessarine
