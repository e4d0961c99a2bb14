// The first block of a cloud proxy: what counts as the header line and which
// bytes carry a mount ID.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloudcore/cloud_proxy_header.h"

#include "platform/random/random_uuid.h"

namespace {

using tessarine::randomUuid;
using tessarine::Uuid;

// Copies characters one for one and adds no terminator, so the empty text becomes an empty vector.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(CloudProxyHeader, HeaderLineAndMountIDTable) {
    const std::string lower = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string upper = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    // The expected value is parsed from the capitals, and the row with small letters must give the
    // same one: case does not matter in the ID, though it does in the header.
    const Uuid id = *Uuid::parse(upper);
    // The two results are separate: a valid header may come with no mount ID, whereas without a
    // valid header no ID is read, even if a well-formed one follows.
    struct Case {
        const char* what;
        std::string bytes;
        bool header;
        std::optional<Uuid> mountID;
    };
    // The ID must be 36 characters closed directly by a line feed. The row without hyphens pads
    // its 32 digits with "abcd" to reach 36, so it fails for its form and not for its length.
    const Case cases[] = {
        {"nothing", "", false, std::nullopt},
        {"header without its line feed", "TessarineCloudProxy/1", false, std::nullopt},
        {"header line alone", "TessarineCloudProxy/1\n", true, std::nullopt},
        {"another version", "TessarineCloudProxy/2\n" + lower + "\n", false, std::nullopt},
        {"header after a blank", " TessarineCloudProxy/1\n" + lower + "\n", false, std::nullopt},
        {"header in another case", "tessarinecloudproxy/1\n" + lower + "\n", false, std::nullopt},
        {"carriage return line end", "TessarineCloudProxy/1\r\n" + lower + "\n", false, std::nullopt},
        {"lower-case mount ID", "TessarineCloudProxy/1\n" + lower + "\n", true, id},
        {"upper-case mount ID", "TessarineCloudProxy/1\n" + upper + "\n", true, id},
        {"mount ID and more lines", "TessarineCloudProxy/1\n" + lower + "\nrest\n", true, id},
        {"mount ID without its line feed", "TessarineCloudProxy/1\n" + lower, true, std::nullopt},
        {"mount ID ending in a carriage return", "TessarineCloudProxy/1\n" + lower + "\r\n", true, std::nullopt},
        {"mount ID one character short", "TessarineCloudProxy/1\n" + lower.substr(1) + "\n", true, std::nullopt},
        {"mount ID without hyphens", "TessarineCloudProxy/1\n0f1e2d3c4b5a69788796a5b4c3d2e1f0abcd\n", true,
         std::nullopt},
        {"mount ID with a letter beyond f", "TessarineCloudProxy/1\n" + lower.substr(0, 35) + "g\n", true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = bytesOf(c.bytes);
        EXPECT_EQ(tessarine::hasCloudProxyHeader(bytes), c.header);
        EXPECT_EQ(tessarine::readCloudProxyMountID(bytes), c.mountID);
    }
}

TEST(CloudProxyHeader, TheWrittenBlockReadsBackItsMountID) {
    const Uuid id = randomUuid();
    const std::vector<uint8_t> block = tessarine::cloudProxyContents(id);
    // Has to pass before the iterator arithmetic below, which reaches 59 bytes into the block.
    ASSERT_EQ(block.size(), tessarine::kCloudProxyBlockBytes);
    std::string lower = id.text();
    // The block holds the ID in small letters, whatever case text() uses.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // 59 is 22 bytes of header with its line feed, 36 of ID and one closing line feed.
    EXPECT_EQ(std::string(block.begin(), block.begin() + 59), "TessarineCloudProxy/1\n" + lower + "\n");
    // What follows the two lines is zero up to the end of the block.
    EXPECT_TRUE(std::all_of(block.begin() + 59, block.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(tessarine::hasCloudProxyHeader(block));
    EXPECT_EQ(tessarine::readCloudProxyMountID(block), id);
}

}  // namespace
