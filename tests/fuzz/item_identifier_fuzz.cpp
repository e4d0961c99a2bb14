// Cloud item identifiers: any text decodes to an identity or to nothing, and
// a decoded identity survives the encoder. The input is also read as the
// identity's JSON, which must decode alike through an identifier made of it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/values/base64.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "cloudcore/identity/cloud_storage_locator.h"

namespace {

using namespace tessarine;

std::string base64urlIdentifier(std::span<const uint8_t> bytes) {
    std::string text = base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return std::string(CloudFileProviderIdentityCodec::kItemIdentifierPrefix) + text;
}

void checkIdentity(const CloudFileProviderItemIdentity& identity) {
    if (CloudFileProviderIdentityCodec::decodeItemIdentifier(
            CloudFileProviderIdentityCodec::encodeItemIdentifier(identity)) != identity)
        __builtin_trap();
    if (const auto locator = storageLocator(identity)) {
        if (locator->fileID != identity.fileID || !locator->revision || locator->revision->empty()) __builtin_trap();
        (void)cloudStorageIdentifier(*locator);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto identity = CloudFileProviderIdentityCodec::decodeItemIdentifier(text)) checkIdentity(*identity);
    const auto fromJSON = parseCloudItemIdentityJSON(text);
    if (CloudFileProviderIdentityCodec::decodeItemIdentifier(base64urlIdentifier({data, size})) != fromJSON)
        __builtin_trap();
    if (fromJSON) checkIdentity(*fromJSON);
    return 0;
}
