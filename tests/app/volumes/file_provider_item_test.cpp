/*
 * Checks that a file counts as an item only when the lookup names a domain for it. Without a
 * lookup, with an empty answer or when the lookup throws, the result is false.
 */
#include "app/volumes/file_provider_item.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tessarine {
namespace {

TEST(FileProviderItem, OnlyAFileAnAccountKeepsIsAnItem) {
    const StorageURL local = StorageURL::fileURL("/home/u/a.tvc");
    const StorageURL kept = StorageURL::fileURL("/home/u/Cloud/a.tvc");
    std::thread::id askedOn;
    const FileProviderDomainLookup lookup = [&](const StorageURL& url) -> std::optional<std::string> {
        askedOn = std::this_thread::get_id();
        if (url == kept) return "account-domain";
        if (url.path().ends_with("broken.tvc")) throw std::runtime_error("no answer");
        return std::nullopt;
    };
    EXPECT_FALSE(QCoro::waitFor(isFileProviderItem(local)));
    EXPECT_FALSE(QCoro::waitFor(isFileProviderItem(local, lookup)));
    EXPECT_TRUE(QCoro::waitFor(isFileProviderItem(kept, lookup)));
    // A default thread ID would differ as well; the true result for `kept` is what shows that the
    // lookup ran, on a thread other than the caller's.
    EXPECT_NE(askedOn, std::this_thread::get_id());
    EXPECT_FALSE(QCoro::waitFor(isFileProviderItem(StorageURL::fileURL("/x/broken.tvc"), lookup)));
}

}  // namespace
}  // namespace tessarine
