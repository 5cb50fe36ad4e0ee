// Grayscale BMP writer: Base64WriteToBMP reads "Width:", "Height:" and the Base64 pixel
// bytes behind "Image:" from a text description and writes them through writeGrayBmp as an
// uncompressed 8-bit BMP file with a 256-step gray palette.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imaging.h"
#include "qeltra.h"

namespace qeltra {
namespace {

void storeLE16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void storeLE32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Values beyond this are kept at it while reading digits; any of them is refused later anyway.
constexpr int64_t NUMBER_CAP = int64_t{1} << 40;

// The decimal integer prefix after the first occurrence of `key` in `text` (leading white space
// skipped, an optional sign, digits up to the first non-digit, 0 when there are none), or 0 when
// `key` does not occur. Magnitudes above NUMBER_CAP read as NUMBER_CAP, so that no digit string
// overflows.
int64_t numberAfter(const char *text, const char *key) {
  const char *p = std::strstr(text, key);
  if (p == nullptr) return 0;
  p += std::strlen(key);
  while (isSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > NUMBER_CAP) value = NUMBER_CAP;
  }
  return negative ? -value : value;
}

// The headers and the palette, the first 1078 bytes of every file.
void fillHeaders(uint8_t *h, int32_t width, int32_t height, uint32_t pixelBytes) {
  std::memset(h, 0, BMP_PIXEL_OFFSET);
  // File header.
  h[0] = 'B';
  h[1] = 'M';
  storeLE32(h + 2, pixelBytes + BMP_PIXEL_OFFSET);  // file size
  storeLE32(h + 10, BMP_PIXEL_OFFSET);              // reserved words at 6 and 8 stay 0
  // Info header.
  uint8_t *info = h + BMP_FILE_HEADER_SIZE;
  storeLE32(info + 0, BMP_INFO_HEADER_SIZE);
  storeLE32(info + 4, static_cast<uint32_t>(width));
  storeLE32(info + 8, static_cast<uint32_t>(height));  // positive: bottom row first
  storeLE16(info + 12, 1);                             // planes
  storeLE16(info + 14, 8);                             // bits per pixel
  // compression, image size and the two resolutions stay 0
  storeLE32(info + 32, 256);  // colours used
  storeLE32(info + 36, 256);  // important colours
  // Palette: entry i is blue i, green i, red i, reserved 0.
  uint8_t *palette = info + BMP_INFO_HEADER_SIZE;
  for (uint32_t i = 0; i < 256; ++i) {
    palette[4 * i + 0] = static_cast<uint8_t>(i);
    palette[4 * i + 1] = static_cast<uint8_t>(i);
    palette[4 * i + 2] = static_cast<uint8_t>(i);
  }
}

}  // namespace

uint32_t grayBmpPixelBytes(int32_t width, int32_t height) {
  if (width < 1 || height < 1) return 0;
  const int64_t bytes = grayBmpStride(width) * static_cast<int64_t>(height);  // below 2^63 for any int32 pair
  return bytes <= static_cast<int64_t>(BMP_MAX_PIXEL_BYTES) ? static_cast<uint32_t>(bytes) : 0;
}

bool writeGrayBmp(const char *path, const uint8_t *pixels, size_t pixelCount, int32_t width, int32_t height) {
  const uint32_t pixelBytes = grayBmpPixelBytes(width, height);
  if (pixelBytes == 0 || path == nullptr) return false;
  std::FILE *file = std::fopen(path, "w+b");
  if (file == nullptr) {
    std::printf("cannot open %s\n", path);
    return false;
  }
  uint8_t headers[BMP_PIXEL_OFFSET];
  fillHeaders(headers, width, height, pixelBytes);
  std::fwrite(headers, 1, BMP_FILE_HEADER_SIZE, file);
  std::fwrite(headers + BMP_FILE_HEADER_SIZE, 1, BMP_PIXEL_OFFSET - BMP_FILE_HEADER_SIZE, file);
  // The pixel bytes as they are, then zeros for whatever the caller's bytes do not cover.
  size_t fromPixels = pixels == nullptr ? 0 : pixelCount;
  if (fromPixels > pixelBytes) fromPixels = pixelBytes;
  if (fromPixels > 0) std::fwrite(pixels, 1, fromPixels, file);
  static const uint8_t zeros[4096] = {};
  for (size_t left = pixelBytes - fromPixels; left > 0;) {
    const size_t n = left < sizeof zeros ? left : sizeof zeros;
    std::fwrite(zeros, 1, n, file);
    left -= n;
  }
  const bool written = std::ferror(file) == 0;
  return std::fclose(file) == 0 && written;
}

}  // namespace qeltra

using namespace qeltra;

extern "C" {

// Returns 1 once the file was written, -202 when it could not be opened or written,
// -201 for a description without a usable "Width:" or "Height:" (missing, 0, negative, or an
// image whose pixel bytes would pass BMP_MAX_PIXEL_BYTES), without "Image:", or for null
// arguments, and -106 when the work buffer cannot be allocated. -201 and -106 write no file.
QELTRA_API int32_t QELTRA_CALL Base64WriteToBMP(const char *description, const char *path) {
  if (description == nullptr || path == nullptr) return RESULT_BAD_IMAGE_TEXT;
  const int64_t width = numberAfter(description, "Width:");
  const int64_t height = numberAfter(description, "Height:");
  if (width == 0 || height == 0) return RESULT_BAD_IMAGE_TEXT;
  if (width < 1 || width > INT32_MAX || height < 1 || height > INT32_MAX) return RESULT_BAD_IMAGE_TEXT;
  if (grayBmpPixelBytes(static_cast<int32_t>(width), static_cast<int32_t>(height)) == 0) return RESULT_BAD_IMAGE_TEXT;
  const char *image = std::strstr(description, "Image:");
  if (image == nullptr) return RESULT_BAD_IMAGE_TEXT;

  // Zero-filled, so that the bytes behind the decoded image are 0; the decoder writes at most
  // three quarters of the text behind "Image:", well within it.
  const size_t workSize = std::strlen(description) + 1;
  auto *work = static_cast<uint8_t *>(std::calloc(workSize, 1));
  if (work == nullptr) return RESULT_NO_MEMORY;
  base64_decode(image + 6, work);  // its result is not used: what was decoded is the image
  const bool written = writeGrayBmp(path, work, workSize, static_cast<int32_t>(width), static_cast<int32_t>(height));
  std::free(work);
  return written ? RESULT_OK : RESULT_CANNOT_WRITE;
}

}  // extern "C"
