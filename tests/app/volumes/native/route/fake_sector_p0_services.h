/*
 * Passes service calls straight to the scripts given at construction and keeps only a reference to
 * the manager, which must therefore outlive this object.
 */
#pragma once

// FakeSectorP0Services: the sector P0 diagnostic's services over scripts a
// test sets; without a reservation of its own the run asks the manager's
// protection port.

#include <functional>
#include <memory>
#include <utility>

#include "app/volumes/native/route/sector_p0_probe.h"
#include "app/volumes/volume_manager.h"

namespace tessarine::testing {

class FakeSectorP0Services final : public SectorP0Services {
public:
    // resolve and inspect have no fallback: calling either while it is empty throws
    // std::bad_function_call. reserve may stay empty, and operations is handed out as it is, null
    // included.
    struct Scripts {
        std::function<StorageURL(std::string path)> resolve;
        std::function<StorageSourceAccess(StorageURL url, bool readOnly)> inspect;
        std::function<QCoro::Task<std::optional<StorageGuardMountLease>>(std::string path, bool readOnly)> reserve;
        std::shared_ptr<NativeSessionOperations> operations;
    };

    FakeSectorP0Services(VolumeManager& manager, Scripts scripts) : manager_(manager), s_(std::move(scripts)) {}

    StorageURL resolve(std::string path) override { return s_.resolve(std::move(path)); }
    StorageSourceAccess inspect(StorageURL url, bool readOnly) override { return s_.inspect(std::move(url), readOnly); }
    QCoro::Task<std::optional<StorageGuardMountLease>> reserve(std::string path, bool readOnly) override {
        // The protection port gets the path alone, so readOnly reaches only a scripted
        // reservation. The path is moved in one branch or the other, never in both.
        if (!s_.reserve) return manager_.system().protection->guardReserve(std::move(path));
        return s_.reserve(std::move(path), readOnly);
    }
    std::shared_ptr<NativeSessionOperations> operations() override { return s_.operations; }

private:
    VolumeManager& manager_;
    Scripts s_;
};

}  // namespace tessarine::testing
