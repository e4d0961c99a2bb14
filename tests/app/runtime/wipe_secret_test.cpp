#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/wipe_secret.h"
#include "tests/support/wipe_observer.h"

namespace tessarine {
namespace {

// A text shrunk from a longer one keeps the earlier bytes past its end: the
// wipe goes through secure_wipe over the whole capacity, and the text is empty.
template <class Text>
void expectWipedToCapacity(Text text) {
    text.resize(3);
    const size_t bytes = size_t(text.capacity()) * sizeof *text.data();
    ScopedWipeObserver observer;
    wipeSecret(text);
    EXPECT_EQ(text.size(), 0);
    ASSERT_EQ(observer.wipes().size(), 1u);
    EXPECT_EQ(observer.wipes().front().size, bytes);
    EXPECT_TRUE(observer.wipes().front().zeroed);
}

TEST(WipeSecretTest, WipesEachKindOfTextUpToItsCapacity) {
    expectWipedToCapacity(std::string(100, 'k'));
    expectWipedToCapacity(QByteArray(100, 'k'));
    expectWipedToCapacity(QString(100, QChar('k')));

    ScopedWipeObserver observer;
    QByteArray none;
    wipeSecret(none);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(observer.wipes().empty());
}

TEST(WipeSecretTest, WipeInPlaceZeroesTheBytesAndKeepsTheLengthAndStorage) {
    ScopedWipeObserver observer;
    std::vector<uint8_t> empty;
    wipeInPlace(empty);
    EXPECT_TRUE(empty.empty());

    std::vector<uint8_t> secret = {0x41, 0x42, 0x43};
    const uint8_t* storage = secret.data();
    wipeInPlace(secret);
    EXPECT_EQ(secret, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(secret.data(), storage);
    ASSERT_EQ(observer.wipes(3).size(), 1u);
    EXPECT_TRUE(observer.wipes(3).front().zeroed);
}

}  // namespace
}  // namespace tessarine
