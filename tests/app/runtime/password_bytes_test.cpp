#include "app/runtime/password_bytes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/wipe_observer.h"

namespace tessarine {
namespace {

std::string repeated(std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(StoragePasswordBytes, TheRuleCountsUTF8Bytes) {
    const std::string euro = "\u20AC";  // three UTF-8 bytes
    ASSERT_EQ(euro.size(), 3u);
    struct Row {
        const char* what;
        std::string password;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"one character", "a", true},
        {"511 bytes", std::string(511, 'a'), true},
        {"512 bytes", std::string(512, 'a'), false},
        {"170 three-byte characters", repeated(euro, 170), true},
        {"171 three-byte characters", repeated(euro, 171), false},
        {"empty", "", false},
        {"NUL inside", std::string("ab\0cd", 5), false},
        {"only NUL", std::string(1, '\0'), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isValidStoragePasswordBytes(row.password), row.valid) << row.what;
        EXPECT_EQ(isValidStoragePasswordBytes(QString::fromUtf8(row.password.data(), qsizetype(row.password.size()))),
                  row.valid)
            << row.what;
    }
}

struct Credential {
    std::string password;
    int keys = 0;
};

TEST(PasswordUTF8Buffers, RangesCoverExactlyTheUTF8BytesInOrder) {
    auto keysOf = [](const auto& item) { return item.keys; };
    // An empty list still calls the body, once.
    int calls = 0;
    std::vector<Credential> none;
    withPasswordUTF8Buffers(
        none, [](const Credential& c) -> const std::string& { return c.password; }, keysOf,
        [&](const std::vector<PasswordUTF8Buffer<int>>& buffers) {
            ++calls;
            EXPECT_TRUE(buffers.empty());
        });
    EXPECT_EQ(calls, 1);

    const std::vector<Credential> credentials = {{"a", 1}, {"\u00E9", 2}, {"xyz", 3}};
    const size_t total = withPasswordUTF8Buffers(
        credentials, [](const Credential& c) -> const std::string& { return c.password; }, keysOf,
        [&](const std::vector<PasswordUTF8Buffer<int>>& buffers) {
            EXPECT_EQ(buffers.size(), 3u);
            for (size_t i = 0; i < buffers.size(); ++i) {
                // Used in place: the range is the item's own bytes.
                EXPECT_EQ(buffers[i].first(), reinterpret_cast<const uint8_t*>(credentials[i].password.data()));
                EXPECT_EQ(buffers[i].value, credentials[i].keys);
            }
            EXPECT_EQ(buffers[1].pastLast() - buffers[1].first(), 2);
            return buffers[0].bytes.size() + buffers[1].bytes.size() + buffers[2].bytes.size();
        });
    EXPECT_EQ(total, 6u);

    // Secrets and UTF-16 texts give the same bytes.
    struct Typed {
        SecretString secret;
        QString text;
    };
    std::vector<Typed> typed;
    typed.push_back({SecretString(std::string("\u00E9t\u00E9")), QStringLiteral("\u00E9t\u00E9")});
    withPasswordUTF8Buffers(
        typed, [](const Typed& t) -> const SecretString& { return t.secret; }, [](const Typed&) { return 0; },
        [](const auto& buffers) {
            EXPECT_EQ(std::string(buffers[0].first(), buffers[0].pastLast()), "\u00E9t\u00E9");
        });
    withPasswordUTF8Buffers(
        typed, [](const Typed& t) { return t.text; }, [](const Typed&) { return 0; },
        [](const auto& buffers) {
            EXPECT_EQ(std::string(buffers[0].first(), buffers[0].pastLast()), "\u00E9t\u00E9");
        });
}

TEST(PasswordUTF8Buffers, CopiesAreWipedWhenTheBodyThrows) {
    const std::vector<QString> passwords = {QStringLiteral("first secret"), QStringLiteral("s\u00E9cond"),
                                            QStringLiteral("3")};
    ScopedWipeObserver observer;
    std::vector<const uint8_t*> seen;
    EXPECT_THROW(withPasswordUTF8Buffers(
                     passwords, [](const QString& p) -> const QString& { return p; }, [](const QString&) { return 0; },
                     [&](const auto& buffers) {
                         for (const auto& buffer : buffers) seen.push_back(buffer.first());
                         throw std::runtime_error("engine refused");
                     }),
                 std::runtime_error);
    ASSERT_EQ(seen.size(), 3u);
    // Each password's UTF-8 copy handed to the body and the conversion's own
    // buffer went through the wipe, zeroed.
    const auto wipes = observer.wipes();
    EXPECT_GE(wipes.size(), 6u);
    for (const auto& wipe : wipes) EXPECT_TRUE(wipe.zeroed) << wipe.size;
}

}  // namespace
}  // namespace tessarine
