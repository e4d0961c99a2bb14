/*
 * Runs byte strings through the Base64 encoder and its strict decoder in both directions, then
 * checks the URL-safe encoder against fixed texts. The decoder answers with an optional, so a
 * refusal is an empty result and not an exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/values/base64.h"

namespace tessarine {
namespace {

std::vector<uint8_t> base64TestBytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, TheRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(base64TestBytes(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), base64TestBytes(plain)) << encoded;
    }
    // 256 bytes are 85 groups of three plus one left over, so the text ends with the group FC FD
    // FE as "/P3+" and the single byte FF as "/w==".
    std::vector<uint8_t> every(256);
    for (size_t i = 0; i < every.size(); ++i) every[i] = uint8_t(i);
    const std::string text = base64Encode(every);
    EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
    EXPECT_EQ(base64Decode(text), every);
}

TEST(Base64, TheStrictReaderRefusesEverythingElse) {
    // Padding of the right length is not enough: in "Zh==" the h is 33, binary 100001, and its low
    // four bits belong to no byte, so they must be zero.
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9", "Zh==", "Zm9=", "Zm=v", "Zg==Zg==", "Zm9v\n",
                            " Zm9v", "Zm9v ", "Zm9vYg=a", "-_==", "Zm9v====", "Zm\0v"})
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
    // Passed with its length, the zero byte reaches the decoder; as a C string in the list above,
    // the same literal ends after "Zm".
    EXPECT_FALSE(base64Decode(std::string_view("Zm\0v", 4)).has_value());
}

// Expected texts by Python's base64.urlsafe_b64encode with the "=" stripped.
TEST(Base64, UrlSafeTextWithoutPadding) {
    // The bytes FB FF split into the six-bit values 62, 63 and 60, which gives "-_8" and so
    // exercises both characters that differ from the standard alphabet.
    const std::pair<std::vector<uint8_t>, const char*> rows[] = {
        {base64TestBytes(""), ""},
        {base64TestBytes("f"), "Zg"},
        {base64TestBytes("fo"), "Zm8"},
        {base64TestBytes("foo"), "Zm9v"},
        {base64TestBytes("foob"), "Zm9vYg"},
        {base64TestBytes("fooba"), "Zm9vYmE"},
        {base64TestBytes("foobar"), "Zm9vYmFy"},
        {{0xfb, 0xff}, "-_8"},
        {{0xff, 0xfe, 0xfd}, "__79"},
        {{0x3e, 0x3f}, "Pj8"},
    };
    for (const auto& [bytes, encoded] : rows) EXPECT_EQ(base64URLEncode(bytes), encoded) << encoded;
}

}  // namespace
}  // namespace tessarine
