#pragma once

// The cloud storages' passwords over two scripts a test sets: an empty
// identifier script finds none, an empty signal script signals nothing.

#include <functional>

#include "app/ui/mount/cloud_storage_passwords.h"

namespace tessarine::testing {

class ScriptedCloudStoragePasswords final : public CloudStoragePasswords {
public:
    std::optional<Uuid> cloudStorageIdentifier(const CloudObjectLocator& locator) override {
        return identifier ? identifier(locator) : std::nullopt;
    }
    QCoro::Task<> signalCloudContainer(std::string itemIdentifier) override {
        if (signal) co_await signal(std::move(itemIdentifier));
    }

    std::function<std::optional<Uuid>(const CloudObjectLocator& locator)> identifier;
    std::function<QCoro::Task<>(std::string itemIdentifier)> signal;
};

}  // namespace tessarine::testing
