// Base64WriteToBMP of any description, writing into a temporary directory. Descriptions whose
// picture would pass 4 MiB are left out: the writer accepts up to 1 GiB, which is a matter of disk
// and time, not of parsing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "qeltra.h"

namespace {

// The number after `key` the way a lenient reader sees it, to keep large pictures out.
long long roughNumber(const std::string &text, const char *key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoll(text.c_str() + at + std::strlen(key), nullptr, 10);
}

// A fresh directory of the system's temporary area, removed when the run ends.
std::filesystem::path &directory() {
  static std::filesystem::path dir;
  return dir;
}

const std::string &outputPath() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qeltra-bmp-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    directory() = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(directory(), ignored);
    });
    return (directory() / "out.bmp").string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  long long width = roughNumber(text, "Width:"), height = roughNumber(text, "Height:");
  if (width < 0 || height < 0) width = height = 0;  // refused by the writer; no product to compute
  if (width > 4096 || height > 4096 || width * height > (4 << 20)) return 0;
  const int32_t r = Base64WriteToBMP(text.c_str(), outputPath().c_str());
  if (r != QELTRA_BMP_OK && r != QELTRA_BMP_BAD_IMAGE_TEXT && r != QELTRA_BMP_NO_MEMORY && r != QELTRA_BMP_CANNOT_WRITE)
    __builtin_trap();
  std::remove(outputPath().c_str());
  return 0;
}
