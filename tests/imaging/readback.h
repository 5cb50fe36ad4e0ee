// Helpers of the imaging tests: a scratch directory per test, file reading, the expected picture of
// a set of stored pixel bytes, and the read-back of written BMP files by PIL (pil_readback.py,
// run with the Python found at configure time; see tests/imaging/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace imagingtest {

// A fresh, empty directory for the running test (tests may run in parallel processes).
inline std::filesystem::path scratchDir() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path dir =
      std::filesystem::path(IMAGING_OUT_DIR) / (std::string(info->test_suite_name()) + "." + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<uint8_t> readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline int strideOf(int width) { return (width + 3) / 4 * 4; }

// The picture a viewer shows for the stored pixel bytes `stored` (stride × height bytes, or fewer,
// the rest being zero): the first stored row is the bottom row. Top row first, width bytes a row.
inline std::vector<uint8_t> pictureOf(const std::vector<uint8_t> &stored, int width, int height) {
  const size_t stride = static_cast<size_t>(strideOf(width));
  std::vector<uint8_t> picture;
  for (int y = 0; y < height; ++y) {
    const size_t row = static_cast<size_t>(height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const size_t i = row * stride + static_cast<size_t>(x);
      picture.push_back(i < stored.size() ? stored[i] : 0);
    }
  }
  return picture;
}

#if defined(_WIN32)
// Under Wine the host's Python cannot be started from the test: each read-back is listed in
// "readback.list" beside the file, and the CTest step imaging.pil_readback_of_windows_files runs
// pil_readback.py on every listed file afterwards. Returns 0 once the entry is written.
inline int pilReadback(const std::filesystem::path &bmp, int width, int height, const std::vector<uint8_t> &picture) {
  static int entries = 0;
  const std::string expected = bmp.filename().string() + "." + std::to_string(++entries) + ".expected";
  writeFile(bmp.parent_path() / expected, picture);
  std::ofstream list(bmp.parent_path() / "readback.list", std::ios::app);
  list << bmp.filename().string() << '\t' << width << '\t' << height << '\t' << expected << '\n';
  return list.good() ? 0 : 1;
}
#else
// Runs pil_readback.py on `bmp`; its exit status (0 when PIL and the header checks agree with
// `picture`, top row first).
inline int pilReadback(const std::filesystem::path &bmp, int width, int height, const std::vector<uint8_t> &picture) {
  std::filesystem::path expected = bmp;
  expected += ".expected";
  writeFile(expected, picture);
  const std::string command = std::string("\"") + QELTRA_PIL_PYTHON + "\" \"" + PIL_READBACK_SCRIPT + "\" \"" +
                              bmp.string() + "\" " + std::to_string(width) + " " + std::to_string(height) + " \"" +
                              expected.string() + "\"";
  const int status = std::system(command.c_str());
  return status;
}
#endif

#define EXPECT_PIL_READS(bmp, width, height, picture) \
  EXPECT_EQ(0, ::imagingtest::pilReadback((bmp), (width), (height), (picture))) << "PIL read-back of " << (bmp)

}  // namespace imagingtest
