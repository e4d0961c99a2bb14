#pragma once

// The library model's services over scripts a test sets: an empty choose
// script chooses nothing, an empty open or reveal script does nothing.

#include <functional>

#include "app/ui/library/storage_library_model.h"

namespace tessarine::testing {

class ScriptedLibraryServices final : public StorageLibraryModel::Services {
public:
    QCoro::Task<std::vector<std::string>> choose(StorageLibraryPanel panel) override {
        if (!onChoose) co_return std::vector<std::string>{};
        co_return co_await onChoose(std::move(panel));
    }
    void openStorage(const StorageURL& url) override {
        if (onOpenStorage) onOpenStorage(url);
    }
    void revealFile(const std::string& path) override {
        if (onRevealFile) onRevealFile(path);
    }

    std::function<QCoro::Task<std::vector<std::string>>(StorageLibraryPanel panel)> onChoose;
    std::function<void(const StorageURL& url)> onOpenStorage;
    std::function<void(const std::string& path)> onRevealFile;
};

}  // namespace tessarine::testing
