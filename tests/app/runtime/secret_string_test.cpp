#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <type_traits>

#include "app/runtime/secret_string.h"

namespace tessarine {
namespace {

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
    out << value;
};

// Every byte the string's storage holds, up to its capacity.
bool storageIsZero(const std::string& text) {
    const char* bytes = text.data();
    return std::all_of(bytes, bytes + text.capacity(), [](char c) { return c == '\0'; });
}

TEST(SecretStringTest, TakesAndWipesItsSourceMovesWithoutCopiesAndWipesItself) {
    static_assert(!std::is_copy_constructible_v<SecretString> && !std::is_copy_assignable_v<SecretString>);
    static_assert(std::is_nothrow_move_constructible_v<SecretString>);
    static_assert(!Streamable<SecretString>);

    // A short text lives inside the string object, a long one outside: both
    // sources are left holding zeros only.
    for (const std::string& text : {std::string("pw"), std::string(100, 'k')}) {
        std::string source = text;
        SecretString secret(std::move(source));
        EXPECT_EQ(secret.view(), text);
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(storageIsZero(source)) << text.size();

        // A move hands the one buffer over; the moved-from secret is empty.
        const char* buffer = secret.view().data();
        SecretString moved(std::move(secret));
        EXPECT_EQ(moved.view().data(), buffer);
        EXPECT_TRUE(secret.empty());
        SecretString assigned(std::string_view("old"));
        assigned = std::move(moved);
        EXPECT_EQ(assigned.view(), text);
        EXPECT_TRUE(moved.empty());

        // What the destructor runs: the bytes are overwritten in place.
        const char* bytes = assigned.view().data();
        const size_t size = assigned.size();
        assigned.wipe();
        EXPECT_TRUE(assigned.empty());
        EXPECT_TRUE(std::all_of(bytes, bytes + size, [](char c) { return c == '\0'; }));
    }
}

}  // namespace
}  // namespace tessarine
