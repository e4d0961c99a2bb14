// Cloud context-action URLs: any text decodes to nothing or to a request
// that keeps its action's combination rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "cloudcore/identity/cloud_storage_locator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessarine;
    using namespace tessarine::CloudFileProviderIdentityCodec;
    // The view covers exactly size bytes with no terminator, so the decoder has to stop at its
    // length.
    const auto request = decodeContextAction(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!request) return 0;
    // An identity is always the decoded item, and names the request's provider.
    if (request->identity) {
        // The identifier text is decoded a second time and must give the same identity; a missing
        // identifier traps before it is dereferenced.
        if (!request->itemIdentifier || decodeItemIdentifier(*request->itemIdentifier) != request->identity)
            __builtin_trap();
        if (request->provider != request->identity->provider) __builtin_trap();
    } else if (request->itemIdentifier) {
        __builtin_trap();
    }
    // False without an identity too, so a case that tests root alone also traps on a missing
    // identity.
    const bool root = request->identity && request->identity->kind == CloudFileProviderItemIdentity::Kind::providerRoot;
    switch (request->action) {
        case ContextAction::connectProvider:
            if (request->identity || !request->provider) __builtin_trap();
            break;
        case ContextAction::forgetPassword:
            if (!request->identity || !storageLocator(*request->identity)) __builtin_trap();
            break;
        case ContextAction::disconnectProvider:
            // Two forms pass: a provider root identity, or no identity and a named provider. An
            // identity of some other kind traps even though its provider is set.
            if (request->identity ? !root : !request->provider) __builtin_trap();
            break;
        case ContextAction::disconnectAllProviders:
            if (request->identity || request->provider) __builtin_trap();
            break;
        case ContextAction::logOutProvider:
            if (!root) __builtin_trap();
            break;
    }
    return 0;
}
