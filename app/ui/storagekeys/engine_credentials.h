#pragma once

#include <span>
#include <string>
#include <vector>

#include "app/runtime/secret_string.h"
#include "app/volumes/native/helper_records.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/open/tvc_credential.h"

namespace tessarine {

// The credentials as the engine takes them, their passwords wiped when they go.
struct EngineCredentials {
    std::vector<TVCCredential> list;
    EngineCredentials() = default;
    EngineCredentials(const EngineCredentials&) = delete;
    EngineCredentials& operator=(const EngineCredentials&) = delete;
    ~EngineCredentials() {
        for (TVCCredential& credential : list) wipeSecret(credential.password);
    }
};

// Opens the key files and private keys of every credential in list order,
// all held open until `body` has returned or thrown, and hands body the
// engine's credentials in the same order. A key file that cannot be opened
// ends the call before the body runs. Blocking.
template <class Body>
decltype(auto) withOpenCredentials(std::span<const StorageHiddenCredential> credentials, Body&& body) {
    std::vector<HiddenCredentialDescriptors> made;
    return withHiddenCredentialDescriptors(
        credentials, 0, made, [&](std::vector<HiddenCredentialDescriptors>& open) -> decltype(auto) {
            EngineCredentials engine;
            engine.list.reserve(open.size());
            for (const HiddenCredentialDescriptors& entry : open) {
                engine.list.push_back({std::string(entry.password), entry.keyFiles, entry.privateKeys});
            }
            return body(std::span<const TVCCredential>(engine.list));
        });
}

}  // namespace tessarine
