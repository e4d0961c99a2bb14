#pragma once

// A context-menu action of the cloud domain as the application receives it,
// and what the coordinator reaches to carry one out.

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>

#include "cloudcore/cloud_types.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"

namespace tessarine {

// The cloud domain's decoded context-action request, as the codec gives it.
using CloudContextAction = CloudFileProviderIdentityCodec::ContextAction;
using CloudContextActionRequest = CloudFileProviderIdentityCodec::ContextActionRequest;

// Every member may be empty until the cloud layers bind it: an empty one
// does nothing (a query answers "no").
struct CloudActionHooks {
    // The storage object an identity stands for: a remote file with a size
    // and a revision whose name ends in ".tvc" or ".tva"; none for anything
    // else.
    std::function<std::optional<CloudObjectLocator>(const CloudFileProviderItemIdentity& identity)> storageLocator;
    // Blocking: whether an account of the provider is stored and connected.
    std::function<bool(CloudProviderKind provider)> isConnected;
    // Whether an account record of the provider is stored.
    std::function<QCoro::Task<bool>(CloudProviderKind provider)> hasAccount;
    // The provider's sign-in; throws its failure.
    std::function<QCoro::Task<>(CloudProviderKind provider)> authorize;
    // Disconnect and Log Out of the tray; each throws its failure.
    std::function<QCoro::Task<>(CloudProviderKind provider)> disconnect;
    std::function<QCoro::Task<>(CloudProviderKind provider)> logOut;
    // Shows the item in the file manager; throws its failure.
    std::function<QCoro::Task<>(std::string itemIdentifier)> revealItem;
    // Opens the tray's popover.
    std::function<void()> showTray;
};

}  // namespace tessarine
