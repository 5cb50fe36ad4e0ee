// Image utilities, internal declarations: the result codes of Base64WriteToBMP, the size
// rules of the grayscale BMP files and the writer behind it. The exports themselves (base64_encode,
// base64_decode, Base64WriteToBMP) are declared in qeltra.h.
//
// These sources stand alone: they use only the C and C++ standard library and no other part of
// the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeltra.h"

namespace qeltra {

// Results of Base64WriteToBMP.
inline constexpr int32_t RESULT_OK = QELTRA_BMP_OK;
inline constexpr int32_t RESULT_BAD_IMAGE_TEXT = QELTRA_BMP_BAD_IMAGE_TEXT;
inline constexpr int32_t RESULT_NO_MEMORY = QELTRA_BMP_NO_MEMORY;
inline constexpr int32_t RESULT_CANNOT_WRITE = QELTRA_BMP_CANNOT_WRITE;  // the file could not be opened or written

// BMP layout: 14-byte file header, 40-byte info header, 256-entry palette of 4 bytes, then pixels.
inline constexpr uint32_t BMP_FILE_HEADER_SIZE = 14;
inline constexpr uint32_t BMP_INFO_HEADER_SIZE = 40;
inline constexpr uint32_t BMP_PALETTE_SIZE = 256 * 4;
inline constexpr uint32_t BMP_PIXEL_OFFSET = BMP_FILE_HEADER_SIZE + BMP_INFO_HEADER_SIZE + BMP_PALETTE_SIZE;  // 1078

// The bound chosen for the pixel bytes (stride × height) of one file: 1 GiB. Larger images, and
// any width or height below 1, are refused; the file size (pixel bytes + 1078) then always fits
// a signed 32-bit value.
inline constexpr uint32_t BMP_MAX_PIXEL_BYTES = 1u << 30;

// The row length of an 8-bit image in bytes, rounded up to a multiple of 4:
// ((8 × width + 31) / 32) × 4, computed in 64 bits so that no width overflows. For width >= 1.
constexpr int64_t grayBmpStride(int32_t width) { return ((8 * static_cast<int64_t>(width) + 31) / 32) * 4; }

// stride × height for a width and height that the writer accepts, or 0 for a refused pair: width or
// height below 1, or stride × height above BMP_MAX_PIXEL_BYTES.
uint32_t grayBmpPixelBytes(int32_t width, int32_t height);

// Writes the 8-bit grayscale BMP file `path`: file header, info header,
// gray palette, then stride × height pixel bytes taken as they are from `pixels`, the first row
// stored being the bottom row of the picture.
//
// `pixelCount` says how many bytes
// `pixels` holds. When stride × height is larger, the writer writes the `pixelCount` bytes and
// zero bytes for the rest; it never reads past pixels[pixelCount - 1]. A pair refused by
// grayBmpPixelBytes writes nothing (no file is created). A path that cannot be opened gives the
// printed line "cannot open %s\n" on standard output. Returns true when the whole file was written.
bool writeGrayBmp(const char *path, const uint8_t *pixels, size_t pixelCount, int32_t width, int32_t height);

}  // namespace qeltra
