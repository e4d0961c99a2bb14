// The service volume's unmount in the local reader edition: nothing is ever
// written back through the served image, whatever the registration says.

#include <gtest/gtest.h>

#include "tests/app/volumes/system/native_teardown_bench.h"

namespace tessarine::testing {
namespace {

TEST(NativeServiceUnmountReader, AWritableBlockRouteSessionIsNotFlushed) {
    TeardownBench bench;
    bench.registration.readOnly = false;
    bench.useTransport();
    bench.mount(bench.serviceEntry());
    EXPECT_EQ(bench.unmount(bench.identity()), 0);
    EXPECT_EQ(bench.actions(), std::vector<std::string>{"umount " + bench.servicePoint()});
    EXPECT_FALSE(bench.mounted());
}

}  // namespace
}  // namespace tessarine::testing
