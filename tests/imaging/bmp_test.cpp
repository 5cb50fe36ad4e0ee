// Base64WriteToBMP through the library's exports: file sizes, headers, pixels read back
// by PIL, the -201 refusals that write no file, and the printed line for a file that cannot be
// opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qeltra.h"
#include "readback.h"

namespace {

using imagingtest::pictureOf;
using imagingtest::readFile;
using imagingtest::scratchDir;
using imagingtest::strideOf;
namespace fs = std::filesystem;

constexpr int32_t RESULT_OK = 1;
// Expected for a null description or file name as well as for unusable text.
constexpr int32_t RESULT_BAD_IMAGE_TEXT = -201;
// Expected when the description is good but the file cannot be opened.
constexpr int32_t RESULT_CANNOT_WRITE = -202;

// The string is made one character longer than the text because base64_encode also writes a
// terminator, which resize then cuts off: 5 bytes need 9 characters and keep 8. The count must be
// one that base64_encode accepts, since -1 would become a huge size in resize.
std::string base64(const std::vector<uint8_t> &bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int32_t n = base64_encode(bytes.data(), static_cast<uint32_t>(bytes.size()), out.data());
  out.resize(static_cast<size_t>(n));
  return out;
}

// Base64 text broken into lines of 76 characters, as a device might send it.
std::string base64Lines(const std::vector<uint8_t> &bytes) {
  const std::string flat = base64(bytes);
  std::string out;
  // substr shortens the last piece by itself: 136 characters become lines of 76 and 60. The last
  // line gets its line break too, and empty text stays empty.
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// Repeatable bytes for a given seed, taken from the top of the 32-bit state, where such a
// generator varies best.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

// The pixels are passed in stored form: rows padded to the stride, bottom row first. Since the
// image text is broken into lines, tests that use this also depend on the decoder skipping line
// breaks.
std::string describe(int width, int height, const std::vector<uint8_t> &pixels) {
  return "Width:" + std::to_string(width) + "\nHeight:" + std::to_string(height) + "\nImage:" + base64Lines(pixels);
}

// Reads a little-endian number: BE 17 00 00 is 6078. The top byte is widened first because 128 or
// more shifted by 24 does not fit a signed int. The offset is not checked, so callers assert the
// file size beforehand.
uint32_t le32(const std::vector<uint8_t> &f, size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

// Writes a full image (stride × height decoded bytes) and checks size, raw pixel bytes and PIL.
void checkFullImage(int width, int height, size_t expectedFileSize) {
  // scratchDir empties the directory on each call, so a file left by an earlier width cannot pass
  // for the new one.
  const fs::path bmp = scratchDir() / "image.bmp";
  // The padding bytes are part of the pattern and thus mostly not zero, which lets the comparison
  // below show that they are copied and not cleared.
  const auto stored = pattern(static_cast<size_t>(strideOf(width) * height), static_cast<uint32_t>(width));
  ASSERT_EQ(Base64WriteToBMP(describe(width, height, stored).c_str(), bmp.string().c_str()), RESULT_OK);
  const auto file = readFile(bmp);
  // Stops here on a wrong size, since the header reads and begin() + 1078 below need the whole
  // file.
  ASSERT_EQ(file.size(), expectedFileSize);
  EXPECT_EQ(le32(file, 2), expectedFileSize);
  // Pixels start behind the 14-byte file header, the 40-byte info header and 256 palette entries
  // of 4 bytes: 14 + 40 + 1024 = 1078.
  EXPECT_EQ(le32(file, 10), 1078u);
  // The decoded bytes exactly as decoded, row padding included.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 1078, file.end()), stored);
  EXPECT_PIL_READS(bmp, width, height, pictureOf(stored, width, height));
}

// 100 is already a multiple of 4, so the rows have no padding: 1078 + 100 * 50 = 6078.
TEST(imagingBmp, Width100Height50Is6078Bytes) { checkFullImage(100, 50, 6078); }

TEST(imagingBmp, Width5HasStride8) { checkFullImage(5, 3, 1078 + 8 * 3); }

TEST(imagingBmp, Width1HasStride4) { checkFullImage(1, 4, 1078 + 4 * 4); }

TEST(imagingBmp, OtherWidthsRoundUpToMultipleOf4) {
  // The widths cover all four remainders of 4, with 4 and 8 as the cases that must not be rounded
  // further.
  for (int width : {2, 3, 4, 6, 7, 8, 9, 101}) {
    SCOPED_TRACE(width);
    checkFullImage(width, 2, static_cast<size_t>(1078 + strideOf(width) * 2));
  }
}

TEST(imagingBmp, FirstDecodedRowIsBottomRow) {
  const fs::path bmp = scratchDir() / "rows.bmp";
  // Width 4 (stride 4), three rows as decoded: 10.., 20.., 30..
  const std::vector<uint8_t> decoded = {10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33};
  // The fields are separated by spaces here, where describe uses line breaks.
  ASSERT_EQ(Base64WriteToBMP(("Width:4 Height:3 Image:" + base64(decoded)).c_str(), bmp.string().c_str()), RESULT_OK);
  // As a viewer shows it, top row first: the last decoded row on top.
  const std::vector<uint8_t> picture = {30, 31, 32, 33, 20, 21, 22, 23, 10, 11, 12, 13};
  EXPECT_PIL_READS(bmp, 4, 3, picture);
}

TEST(imagingBmp, BlackToWhiteRamp) {
  const fs::path bmp = scratchDir() / "ramp.bmp";
  // One row holding each byte value once, with a stride equal to the width, so the stored bytes
  // are also the picture. A wrong palette entry would show as a wrong pixel.
  std::vector<uint8_t> ramp(256);
  for (int i = 0; i < 256; ++i) ramp[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  ASSERT_EQ(Base64WriteToBMP(describe(256, 1, ramp).c_str(), bmp.string().c_str()), RESULT_OK);
  EXPECT_PIL_READS(bmp, 256, 1, ramp);
}

TEST(imagingBmp, ShortImageIsFilledWithZeros) {
  const fs::path bmp = scratchDir() / "short.bmp";
  // 4096 pixel bytes from a description of a few dozen bytes: the writer must not read past the
  // work buffer (description length + 1); the bytes behind the decoded ones are 0.
  const std::vector<uint8_t> decoded = {200, 201, 202};
  const std::string description = "Width:64\nHeight:64\nImage:" + base64(decoded);
  // Keeps the test meaningful: the description has 29 characters, far fewer than the 4096 pixel
  // bytes, so the zeros cannot come from its own buffer.
  ASSERT_LT(description.size(), 64u);
  ASSERT_EQ(Base64WriteToBMP(description.c_str(), bmp.string().c_str()), RESULT_OK);
  const auto file = readFile(bmp);
  ASSERT_EQ(file.size(), 1078u + 64 * 64);
  EXPECT_EQ(file[1078], 200);
  EXPECT_EQ(file[1080], 202);
  for (size_t i = 1078 + 3; i < file.size(); ++i) ASSERT_EQ(file[i], 0) << "offset " << i;
  EXPECT_PIL_READS(bmp, 64, 64, pictureOf(decoded, 64, 64));
}

TEST(imagingBmp, EmptyImageIsBlack) {
  const fs::path bmp = scratchDir() / "empty.bmp";
  // Width 3 is stored with stride 4, so the file has 8 pixel bytes while the picture read back has
  // 6.
  ASSERT_EQ(Base64WriteToBMP("Width:3\nHeight:2\nImage:", bmp.string().c_str()), RESULT_OK);
  EXPECT_EQ(readFile(bmp).size(), 1078u + 4 * 2);
  EXPECT_PIL_READS(bmp, 3, 2, std::vector<uint8_t>(6, 0));
}

TEST(imagingBmp, InvalidCharacterInImageShortensIt) {
  const fs::path bmp = scratchDir() / "cut.bmp";
  const std::vector<uint8_t> first = {1, 2, 3, 4, 5, 6};
  // The six bytes before the tab form two complete groups and are kept; 7, 8 and 9 must not
  // appear. Unlike base64_decode, which reports -1 for such text, the writer still succeeds. The
  // picture is 5, 6, 0, 0 above 1, 2, 3, 4.
  const std::string description = "Width:4\nHeight:2\nImage:" + base64(first) + "\t" + base64({7, 8, 9});
  ASSERT_EQ(Base64WriteToBMP(description.c_str(), bmp.string().c_str()), RESULT_OK);
  EXPECT_PIL_READS(bmp, 4, 2, pictureOf(first, 4, 2));
}

TEST(imagingBmp, ExtraDataBeyondImageIsNotWritten) {
  const fs::path bmp = scratchDir() / "long.bmp";
  const auto decoded = pattern(100, 3);  // 2 × 2 needs stride 4 × 2 = 8 bytes
  ASSERT_EQ(Base64WriteToBMP(describe(2, 2, decoded).c_str(), bmp.string().c_str()), RESULT_OK);
  const auto file = readFile(bmp);
  ASSERT_EQ(file.size(), 1078u + 8);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 1078, file.end()), std::vector<uint8_t>(decoded.begin(), decoded.begin() + 8));
  EXPECT_PIL_READS(bmp, 2, 2, pictureOf(decoded, 2, 2));
}

TEST(imagingBmp, FieldsInAnyOrderWithSignAndWhiteSpace) {
  const fs::path bmp = scratchDir() / "order.bmp";
  const auto decoded = pattern(8 * 3, 5);
  // The number may follow a tab, spaces or a plus sign and ends at the first character that is not
  // a digit, here ';' or the space before "px". Width 7 gives stride 8, hence 8 * 3 bytes.
  const std::string description = "Height:\t 3;Width: +7 px\nImage:" + base64(decoded);
  ASSERT_EQ(Base64WriteToBMP(description.c_str(), bmp.string().c_str()), RESULT_OK);
  EXPECT_EQ(readFile(bmp).size(), 1078u + 8 * 3);
  EXPECT_PIL_READS(bmp, 7, 3, pictureOf(decoded, 7, 3));
}

TEST(imagingBmp, ExistingFileIsReplaced) {
  const fs::path bmp = scratchDir() / "again.bmp";
  // The first file has 6078 bytes and the second 1082, so any remainder of the old one would show
  // in the size.
  ASSERT_EQ(Base64WriteToBMP(describe(100, 50, pattern(5000, 1)).c_str(), bmp.string().c_str()), RESULT_OK);
  const auto small = pattern(4, 2);
  ASSERT_EQ(Base64WriteToBMP(describe(2, 1, small).c_str(), bmp.string().c_str()), RESULT_OK);
  EXPECT_EQ(readFile(bmp).size(), 1078u + 4);
  EXPECT_PIL_READS(bmp, 2, 1, pictureOf(small, 2, 1));
}

TEST(imagingBmp, RefusedDescriptionsWriteNoFile) {
  // Sixteen characters give 12 bytes, more than the 8 that a 2 × 2 image needs, so the refusals
  // come from the sizes or missing labels and not from the image data.
  const std::string image = "Image:AAECAwQFBgcICQoL";
  // Several sizes are chosen to look harmless after wrapping to 32 bits: 70000 * 70000 becomes
  // 605032704, which is below 1 GiB, and 65536 * 65536 becomes 0. The nearest misses are 65536 *
  // 16385 = 1073807360 and 4 * 268435457 = 1073741828, against a bound of 1073741824.
  const std::string refused[] = {
      "Height:2\n" + image,                     // no Width:
      "Width:2\n" + image,                      // no Height:
      "Width:2\nHeight:2\n",                    // no Image:
      "Width:0\nHeight:2\n" + image,            // zero
      "Width:2\nHeight:0\n" + image,            //
      "Width:-0\nHeight:2\n" + image,           //
      "Width:abc\nHeight:2\n" + image,          // no digits: 0
      "Width: \nHeight:2\n" + image,            //
      "Width:-2\nHeight:2\n" + image,           // negative
      "Width:2\nHeight:-2\n" + image,           //
      "Width:-2\nHeight:-2\n" + image,          //
      "Width:2147483647\nHeight:1\n" + image,   // stride 2^31: over 32 bits
      "Width:70000\nHeight:70000\n" + image,    // 4.9e9 pixel bytes: over 32 bits
      "Width:65536\nHeight:65536\n" + image,    // 2^32 exactly
      "Width:65536\nHeight:16385\n" + image,    // just over the 1 GiB bound
      "Width:1\nHeight:268435457\n" + image,    // stride 4: just over 1 GiB
      "Width:99999999999\nHeight:1\n" + image,  // not a 32-bit number
      "Width:1\nHeight:-99999999999999999999999\n" + image,
      "",
  };
  const fs::path dir = scratchDir();
  int i = 0;
  for (const auto &description : refused) {
    const fs::path bmp = dir / ("refused" + std::to_string(i++) + ".bmp");
    EXPECT_EQ(Base64WriteToBMP(description.c_str(), bmp.string().c_str()), RESULT_BAD_IMAGE_TEXT)
        << "description \"" << description << "\"";
    EXPECT_FALSE(fs::exists(bmp)) << "description \"" << description << "\"";
  }
  // Also catches a file written under some other name.
  EXPECT_TRUE(fs::is_empty(dir));
}

// The size check has to come before the file is opened, because opening it for writing would
// already empty it.
TEST(imagingBmp, RefusalLeavesExistingFileAlone) {
  const fs::path bmp = scratchDir() / "keep.bmp";
  imagingtest::writeFile(bmp, {'k', 'e', 'e', 'p'});
  EXPECT_EQ(Base64WriteToBMP("Width:0\nHeight:2\nImage:AAAA", bmp.string().c_str()), RESULT_BAD_IMAGE_TEXT);
  EXPECT_EQ(readFile(bmp), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(imagingBmp, NullArgumentsAreRefused) {
  const fs::path bmp = scratchDir() / "null.bmp";
  EXPECT_EQ(Base64WriteToBMP(nullptr, bmp.string().c_str()), RESULT_BAD_IMAGE_TEXT);
  EXPECT_EQ(Base64WriteToBMP("Width:1\nHeight:1\nImage:AAAA", nullptr), RESULT_BAD_IMAGE_TEXT);
  EXPECT_FALSE(fs::exists(bmp));
}

TEST(imagingBmp, UnopenableFilePrintsLineAndReportsTheFailure) {
  // The parent directory is not created, so opening must fail although the description is valid.
  const fs::path bmp = scratchDir() / "no-such-dir" / "x.bmp";
  testing::internal::CaptureStdout();
  const int32_t result = Base64WriteToBMP("Width:1\nHeight:1\nImage:AAAA", bmp.string().c_str());
  // The capture is ended before the first expectation, so that failure messages go to the real
  // output again.
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, RESULT_CANNOT_WRITE);
  EXPECT_EQ(printed, "cannot open " + bmp.string() + "\n");
  EXPECT_FALSE(fs::exists(bmp));
}

TEST(imagingBmp, SuccessPrintsNothing) {
  const fs::path bmp = scratchDir() / "quiet.bmp";
  testing::internal::CaptureStdout();
  // The three decoded bytes are one short of the stride of 4, so even this smallest image needs a
  // filled byte, and that must not print anything either.
  const int32_t result = Base64WriteToBMP("Width:1\nHeight:1\nImage:AAAA", bmp.string().c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result, RESULT_OK);
  EXPECT_PIL_READS(bmp, 1, 1, std::vector<uint8_t>{0});
}

}  // namespace
