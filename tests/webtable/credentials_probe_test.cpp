// The Basic credentials do not stay behind in freed memory of webtable or libqeltra. This program
// watches every block freed in it (its own free and realloc in the plain build, the sanitizers'
// free hook under them): a block that still holds the Basic token or the password when it is
// freed is charged to the first library on the freeing stack that is not the C or C++ runtime.
// libcurl's own request buffers are freed unwiped by libcurl; their count is printed.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "qeltra.h"
#include "scripted_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *);
#define PROBE_WITH_SANITIZER_HOOKS 1
#endif

namespace {

constexpr char kPassword[] = "S3cr3t-Pa55-Q7x";
constexpr char kToken[] = "cHJvYmV1c2VyOlMzY3IzdC1QYTU1LVE3eA==";  // base64("probeuser:S3cr3t-Pa55-Q7x")

enum Owner { OURS, LIBCURL, OTHER, OWNERS };
std::array<std::atomic<int>, OWNERS> found{};
std::atomic<bool> watching{false};
thread_local bool inside = false;

bool holds(const void *block, size_t size, const char *text) {
  return size >= std::strlen(text) && memmem(block, size, text, std::strlen(text)) != nullptr;
}

bool runtimeLibrary(const char *file) {
  for (const char *name : {"/libc.so", "/libstdc++", "/libgcc", "/libasan", "/libtsan", "/libubsan", "/libm.so"})
    if (std::strstr(file, name) != nullptr) return true;
  return false;
}

// Who frees: the first frame past this program's hook that lies outside the runtime libraries.
Owner freedBy() {
  void *frames[48];
  const int count = backtrace(frames, 48);
  Dl_info self{};
  dladdr(reinterpret_cast<void *>(&freedBy), &self);
  bool pastHook = false;
  for (int i = 1; i < count; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    if (!pastHook && std::strcmp(info.dli_fname, self.dli_fname) == 0) continue;  // the hook itself
    pastHook = true;
    if (runtimeLibrary(info.dli_fname)) continue;
    if (std::strstr(info.dli_fname, "libwebtable") != nullptr || std::strstr(info.dli_fname, "libqeltra") != nullptr)
      return OURS;
    if (std::strstr(info.dli_fname, "libcurl") != nullptr) return LIBCURL;
    return OTHER;
  }
  return OTHER;
}

void inspect(const void *block, size_t size) {
  if (block == nullptr || inside || !watching.load(std::memory_order_relaxed)) return;
  if (!holds(block, size, kToken) && !holds(block, size, kPassword)) return;
  inside = true;
  ++found[freedBy()];
  inside = false;
}

}  // namespace

#if defined(PROBE_WITH_SANITIZER_HOOKS)
namespace {
void onMalloc(const volatile void *, size_t) {}
void onFree(const volatile void *block) {
  const void *p = const_cast<const void *>(block);
  inspect(p, __sanitizer_get_allocated_size(p));
}
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
}  // namespace
#else
extern "C" void __libc_free(void *);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void free(void *block) {
  if (block != nullptr) inspect(block, malloc_usable_size(block));
  __libc_free(block);
}
extern "C" void *realloc(void *block, size_t size) {
  const bool held = block != nullptr && (holds(block, malloc_usable_size(block), kToken) ||
                                         holds(block, malloc_usable_size(block), kPassword));
  void *moved = __libc_realloc(block, size);
  if (held && moved != block && !inside && watching) {  // the old block was freed holding it
    inside = true;
    ++found[freedBy()];
    inside = false;
  }
  return moved;
}
#endif

namespace {

TEST(Credentials, NoCopyStaysInFreedMemoryOfWebtableOrTheLibrary) {
  void *frames[4];
  backtrace(frames, 4);  // loads the unwinder before the watch starts
  int calls = 0;
  ScriptedServer server([&](const std::string &head, auto &) {
    ++calls;
    if (head.find(kToken) == std::string::npos)
      return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    return okAnswer(calls == 1 ? "Result=1\r\nSystem.GetTime=2026-12-22 10:11:12\r\n" : "Result=4\r\n");
  });
  const std::string text = "protocol=HTTP,ipaddress=127.0.0.1,port=" + std::to_string(server.port()) +
                           ",name=probeuser,passwd=" + kPassword;
  watching = true;
  void *handle = Connect(text.c_str());
  ASSERT_NE(handle, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(DataCount(handle, "user", nullptr, nullptr), 4);
  Disconnect(handle);
  watching = false;
  std::printf("freed blocks holding the token or password: webtable/libqeltra %d, libcurl %d, others %d\n",
              found[OURS].load(), found[LIBCURL].load(), found[OTHER].load());
  EXPECT_EQ(found[OURS].load(), 0);
  EXPECT_GT(found[LIBCURL].load() + found[OTHER].load(), 0) << "the watch saw no copy at all: it is not working";
}

}  // namespace
