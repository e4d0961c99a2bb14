#pragma once

// A context-menu action of the cloud domain as the application receives it,
// and what the coordinator reaches to carry one out.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "cloudcore/cloud_types.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"

namespace tessarine {

// The cloud domain's decoded context-action request, as the codec gives it.
using CloudContextAction = CloudFileProviderIdentityCodec::ContextAction;
using CloudContextActionRequest = CloudFileProviderIdentityCodec::ContextActionRequest;

// The cloud accounts, the drives' items and the tray, as the cloud layers
// bind them.
class CloudActions {
public:
    virtual ~CloudActions() = default;

    // The storage object an identity stands for: a remote file with a size
    // and a revision whose name ends in ".tvc" or ".tva"; none for anything
    // else.
    virtual std::optional<CloudObjectLocator> storageLocator(const CloudFileProviderItemIdentity& identity) = 0;
    // Blocking: whether an account of the provider is stored and connected.
    virtual bool isConnected(CloudProviderKind provider) = 0;
    // Whether an account record of the provider is stored.
    virtual QCoro::Task<bool> hasAccount(CloudProviderKind provider) = 0;
    // The provider's sign-in; throws its failure.
    virtual QCoro::Task<> authorize(CloudProviderKind provider) = 0;
    // Disconnect and Log Out of the tray; each throws its failure.
    virtual QCoro::Task<> disconnect(CloudProviderKind provider) = 0;
    virtual QCoro::Task<> logOut(CloudProviderKind provider) = 0;
    // Shows the item in the file manager; throws its failure.
    virtual QCoro::Task<> revealItem(std::string itemIdentifier) = 0;
    // Opens the tray's popover.
    virtual void showTray() = 0;
};

}  // namespace tessarine
