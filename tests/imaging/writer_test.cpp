// The internal writer, writeGrayBmp, and its size rules, with the imaging sources
// compiled into this test (they are hidden in the library). Also checks that the PIL read-back
// really rejects a wrong picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "imaging/imaging.h"
#include "readback.h"

namespace {

using imagingtest::pictureOf;
using imagingtest::readFile;
using imagingtest::scratchDir;
namespace fs = std::filesystem;
using qeltra::grayBmpPixelBytes;
using qeltra::grayBmpStride;
using qeltra::writeGrayBmp;

// Does no bounds check: at + 3 must lie inside the file, so tests assert the size before calling
// it.
uint32_t le32(const std::vector<uint8_t> &f, size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}
uint32_t le16(const std::vector<uint8_t> &f, size_t at) { return f[at] | (f[at + 1] << 8); }

TEST(imagingWriter, StrideRule) {
  EXPECT_EQ(grayBmpStride(1), 4);
  EXPECT_EQ(grayBmpStride(4), 4);
  EXPECT_EQ(grayBmpStride(5), 8);
  EXPECT_EQ(grayBmpStride(100), 100);
  EXPECT_EQ(grayBmpStride(101), 104);
  // INT32_MAX + 3 does not fit 32 bits, so the rounding has to be done in 64 bits: 2147483650 / 4
  // * 4 = 2147483648.
  EXPECT_EQ(grayBmpStride(INT32_MAX), 2147483648LL);
}

// The result is stride times height, with 0 standing for a refused size; a valid image has at
// least 4 pixel bytes, so 0 is never a real count.
TEST(imagingWriter, PixelBytesBound) {
  EXPECT_EQ(grayBmpPixelBytes(100, 50), 5000u);
  EXPECT_EQ(grayBmpPixelBytes(5, 3), 24u);
  EXPECT_EQ(grayBmpPixelBytes(65536, 16384), 1u << 30);  // exactly 1 GiB: accepted
  EXPECT_EQ(grayBmpPixelBytes(1, 268435456), 1u << 30);
  EXPECT_EQ(grayBmpPixelBytes(1 << 30, 1), 1u << 30);
  EXPECT_EQ(grayBmpPixelBytes(65536, 16385), 0u);  // over the bound
  // One pixel more than the widest accepted row rounds up to a stride of 2^30 + 4.
  EXPECT_EQ(grayBmpPixelBytes((1 << 30) + 1, 1), 0u);
  EXPECT_EQ(grayBmpPixelBytes(INT32_MAX, INT32_MAX), 0u);
  EXPECT_EQ(grayBmpPixelBytes(0, 5), 0u);
  EXPECT_EQ(grayBmpPixelBytes(5, 0), 0u);
  EXPECT_EQ(grayBmpPixelBytes(-5, 5), 0u);
  EXPECT_EQ(grayBmpPixelBytes(5, -5), 0u);
  // Two negative sizes multiply to a positive number, so testing the product alone would not be
  // enough.
  EXPECT_EQ(grayBmpPixelBytes(INT32_MIN, INT32_MIN), 0u);
}

TEST(imagingWriter, HeadersAndPalette) {
  const fs::path bmp = scratchDir() / "headers.bmp";
  const std::vector<uint8_t> pixels(24, 7);
  // Width 5 has stride 8, so three rows take 24 bytes and the file 1078 + 24 = 1102.
  writeGrayBmp(bmp.string().c_str(), pixels.data(), pixels.size(), 5, 3);
  const auto f = readFile(bmp);
  ASSERT_EQ(f.size(), 1102u);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(le32(f, 2), 1102u);
  EXPECT_EQ(le16(f, 6), 0u);
  EXPECT_EQ(le16(f, 8), 0u);
  EXPECT_EQ(le32(f, 10), 1078u);
  // The info header starts at offset 14 with its own size, followed by width, height, one plane
  // and 8 bits per pixel. The positive height means that rows are stored bottom row first.
  EXPECT_EQ(le32(f, 14), 40u);
  EXPECT_EQ(le32(f, 18), 5u);
  EXPECT_EQ(le32(f, 22), 3u);
  EXPECT_EQ(le16(f, 26), 1u);
  EXPECT_EQ(le16(f, 28), 8u);
  // Compression, image size and the two resolutions; a BMP without compression may leave the image
  // size 0.
  for (size_t at : {30, 34, 38, 42}) EXPECT_EQ(le32(f, at), 0u) << "offset " << at;
  EXPECT_EQ(le32(f, 46), 256u);
  EXPECT_EQ(le32(f, 50), 256u);
  // Each entry is blue, green, red and a zero byte, all three colours equal to the index: entry
  // 200 is C8 C8 C8 00.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(le32(f, 54 + 4 * i), i * 0x010101u) << "entry " << i;
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 1078, f.end()), pixels);
  EXPECT_PIL_READS(bmp, 5, 3, pictureOf(pixels, 5, 3));
}

TEST(imagingWriter, FewerPixelBytesThanImageGivesZerosAndReadsNoFurther) {
  const fs::path bmp = scratchDir() / "few.bmp";
  // An exact-size heap buffer: AddressSanitizer reports any read past its 5 bytes.
  auto pixels = std::make_unique<uint8_t[]>(5);
  for (int i = 0; i < 5; ++i) pixels[static_cast<size_t>(i)] = static_cast<uint8_t>(100 + i);
  writeGrayBmp(bmp.string().c_str(), pixels.get(), 5, 300, 200);  // 60000 pixel bytes
  const auto f = readFile(bmp);
  ASSERT_EQ(f.size(), 1078u + 300 * 200);
  const std::vector<uint8_t> stored(pixels.get(), pixels.get() + 5);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(f[1078 + i], 100 + i);
  // ASSERT stops at the first wrong byte, where EXPECT could print 59995 failures.
  for (size_t i = 1078 + 5; i < f.size(); ++i) ASSERT_EQ(f[i], 0) << "offset " << i;
  EXPECT_PIL_READS(bmp, 300, 200, pictureOf(stored, 300, 200));
}

TEST(imagingWriter, NoPixelBytesGivesBlackImage) {
  const fs::path bmp = scratchDir() / "black.bmp";
  // A null pointer is allowed together with a count of 0, as there is nothing to read from it.
  writeGrayBmp(bmp.string().c_str(), nullptr, 0, 3, 3);
  EXPECT_EQ(readFile(bmp).size(), 1078u + 12);
  EXPECT_PIL_READS(bmp, 3, 3, std::vector<uint8_t>(9, 0));
}

TEST(imagingWriter, MorePixelBytesThanImageWritesOnlyStrideTimesHeight) {
  const fs::path bmp = scratchDir() / "more.bmp";
  std::vector<uint8_t> pixels(1000);
  // Neighbouring values differ by 7 modulo 256, so bytes shifted by one position would not match.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  writeGrayBmp(bmp.string().c_str(), pixels.data(), pixels.size(), 6, 2);  // stride 8
  const auto f = readFile(bmp);
  ASSERT_EQ(f.size(), 1078u + 16);
  // Bytes 6 and 7 of each row are padding and are still copied from the input; the rows start at
  // input bytes 0 and 8.
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 1078, f.end()), std::vector<uint8_t>(pixels.begin(), pixels.begin() + 16));
  EXPECT_PIL_READS(bmp, 6, 2, pictureOf(pixels, 6, 2));
}

TEST(imagingWriter, RefusedSizesWriteNoFile) {
  const fs::path dir = scratchDir();
  const uint8_t pixels[4] = {};
  // {-4, -4} and the INT32_MAX pair are cases where arithmetic on the sizes without a range check
  // could mislead.
  const int32_t sizes[][2] = {{0, 1}, {1, 0}, {-1, 1}, {1, -1}, {-4, -4}, {65536, 16385}, {INT32_MAX, INT32_MAX}};
  for (const auto &s : sizes) {
    const fs::path bmp = dir / ("refused_" + std::to_string(s[0]) + "x" + std::to_string(s[1]) + ".bmp");
    // The call's only evidence here is the file system: a refused size must leave no file, not
    // even an empty one.
    writeGrayBmp(bmp.string().c_str(), pixels, sizeof pixels, s[0], s[1]);
    EXPECT_FALSE(fs::exists(bmp)) << s[0] << " x " << s[1];
  }
  EXPECT_TRUE(fs::is_empty(dir));
}

#if !defined(_WIN32)  // the Windows build checks its files afterwards, on the host (readback.h)
TEST(imagingWriter, PilReadbackRejectsWrongPicture) {
  // The read-back must be able to fail: a picture upside down, one pixel changed, a wrong size.
  const fs::path bmp = scratchDir() / "check.bmp";
  const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};  // width 4, two rows
  writeGrayBmp(bmp.string().c_str(), pixels.data(), pixels.size(), 4, 2);
  // The right picture is accepted first, so the rejections that follow come from what each call
  // changes.
  EXPECT_PIL_READS(bmp, 4, 2, (std::vector<uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_NE(imagingtest::pilReadback(bmp, 4, 2, pixels), 0);  // top row first is wrong
  EXPECT_NE(imagingtest::pilReadback(bmp, 4, 2, {5, 6, 7, 8, 1, 2, 3, 9}), 0);
  // The same eight bytes cut into rows of 2, bottom row first, so the picture fits the claimed
  // size and only the size disagrees with the header.
  EXPECT_NE(imagingtest::pilReadback(bmp, 2, 4, {7, 8, 5, 6, 3, 4, 1, 2}), 0);
  // Now the picture is the right one and the file is cut to its two signature bytes, so the file
  // itself must be rejected.
  imagingtest::writeFile(bmp, {'B', 'M'});
  EXPECT_NE(imagingtest::pilReadback(bmp, 4, 2, {5, 6, 7, 8, 1, 2, 3, 4}), 0);
}
#endif

}  // namespace
