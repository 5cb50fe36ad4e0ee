#include "platform.h"
#include "platform_os.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace qeltra::platform {

namespace {
constexpr const char *kDllSuffix = ".dll";
}  // namespace

// Directory (with trailing '/') of the shared object that holds this code.
std::string os::ownDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&ownDirectory), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

bool os::isPath(const std::string &name) {
  return name.find('/') != std::string::npos || name.find('\\') != std::string::npos;
}

// "netwire.dll" -> "libnetwire.so".
std::string os::libraryName(std::string name) {
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, kDllSuffix) == 0) name.resize(name.size() - 4);
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) name += ".so";
  if (name.compare(0, 3, "lib") != 0) name = "lib" + name;
  return name;
}

bool os::fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

namespace {
timespec deadlineAfter(int32_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}
}  // namespace

Library *loadLibrary(const char *libraryFile) {
  std::string path = resolveLibraryPath(libraryFile);
  if (path.empty()) return nullptr;
  return static_cast<Library *>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

void *findSymbol(Library *library, const char *name) {
  if (library == nullptr) return nullptr;
  return dlsym(library, name);
}

void unloadLibrary(Library *library) {
  if (library != nullptr) dlclose(library);
}

// ---- threads ----
struct Thread {
  pthread_t id;
};

namespace {
struct StartInfo {  // owned by the new thread, so the handle can be released at any time
  ThreadMain main;
  void *argument;
};

void *threadTrampoline(void *raw) {
  StartInfo info = *static_cast<StartInfo *>(raw);
  delete static_cast<StartInfo *>(raw);
  info.main(info.argument);
  return nullptr;
}
}  // namespace

Thread *startThread(ThreadMain main, void *argument) {
  auto *t = new (std::nothrow) Thread{};
  auto *info = new (std::nothrow) StartInfo{main, argument};
  if (t == nullptr || info == nullptr || pthread_create(&t->id, nullptr, threadTrampoline, info) != 0) {
    delete t;
    delete info;
    return nullptr;
  }
  return t;
}

void joinThread(Thread *thread) {
  if (thread == nullptr) return;
  pthread_join(thread->id, nullptr);
  delete thread;
}

void detachThread(Thread *thread) {
  if (thread == nullptr) return;
  pthread_detach(thread->id);
  delete thread;
}

bool isCurrentThread(const Thread *thread) {
  return thread != nullptr && pthread_equal(thread->id, pthread_self()) != 0;
}

// ---- events ----
// The state lives in one atomic word: bit 0 tells whether the event is set, the bits above count
// the sets so far. A set, a reset and a poll are operations on that word alone; only a wait that has
// to block, and a set while somebody blocks, enter the kernel (a futex on Linux). A blocked waiter
// returns true once the word shows a later set than the one it saw, even if a reset followed at
// once, so every waiter blocked at a set is released by it.
struct Event {
  std::atomic<uint32_t> word{0};
  std::atomic<uint32_t> waiters{0};  // threads between their look at `word` and the end of their wait
#if !defined(__linux__)
  pthread_mutex_t mutex;
  pthread_cond_t cond;
#endif
};

namespace {
constexpr uint32_t kSetBit = 1;
constexpr uint32_t kOneSet = 2;

#if defined(__linux__)
// Blocks while `word` holds `expected`, until `deadline` (CLOCK_MONOTONIC); false once it passed.
bool blockOn(Event *e, uint32_t expected, const timespec &deadline) {
  const long r = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&e->word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                         &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r != 0 && errno == ETIMEDOUT);
}
void wakeAll(Event *e) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&e->word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
bool initSlowPath(Event *) { return true; }
void destroySlowPath(Event *) {}
#else
bool blockOn(Event *e, uint32_t expected, const timespec &deadline) {
  pthread_mutex_lock(&e->mutex);
  int r = 0;
  while (e->word.load() == expected && r != ETIMEDOUT) r = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
  pthread_mutex_unlock(&e->mutex);
  return r != ETIMEDOUT;
}
void wakeAll(Event *e) {
  pthread_mutex_lock(&e->mutex);  // a waiter between its look at the word and its sleep holds it
  pthread_cond_broadcast(&e->cond);
  pthread_mutex_unlock(&e->mutex);
}
bool initSlowPath(Event *e) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&e->mutex, nullptr) == 0;
  if (ok && pthread_cond_init(&e->cond, &attr) != 0) {
    pthread_mutex_destroy(&e->mutex);
    ok = false;
  }
  pthread_condattr_destroy(&attr);
  return ok;
}
void destroySlowPath(Event *e) {
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
}
#endif
}  // namespace

Event *createEvent(bool initiallySet) {
  auto *e = new (std::nothrow) Event{};
  if (e == nullptr) return nullptr;
  if (!initSlowPath(e)) {
    delete e;
    return nullptr;
  }
  e->word.store(initiallySet ? kSetBit : 0, std::memory_order_relaxed);
  return e;
}

void destroyEvent(Event *event) {
  if (event == nullptr) return;
  destroySlowPath(event);
  delete event;
}

void setEventQuietly(Event *event) {
  uint32_t w = event->word.load(std::memory_order_relaxed);
  do {
    if ((w & kSetBit) != 0) return;  // already set: nobody can be blocked on it
  } while (!event->word.compare_exchange_weak(w, (w + kOneSet) | kSetBit, std::memory_order_seq_cst));
}

void wakeWaiters(Event *event) {
  // Paired with the waiter's count-then-look: either it sees the set or this sees the waiter. A
  // waiter woken for nothing finds the word unchanged and waits on.
  if (event->waiters.load(std::memory_order_seq_cst) != 0) wakeAll(event);
}

void setEvent(Event *event) {
  setEventQuietly(event);
  wakeWaiters(event);
}

void resetEvent(Event *event) {
  // A read-modify-write, so that a waiter seeing the cleared word still synchronises with the set.
  event->word.fetch_and(~kSetBit, std::memory_order_acq_rel);
}

bool waitEvent(Event *event, int32_t timeoutMs) {
  const uint32_t seen = event->word.load(std::memory_order_acquire);
  if ((seen & kSetBit) != 0) return true;
  if (timeoutMs <= 0) return false;
  const timespec deadline = deadlineAfter(timeoutMs);
  event->waiters.fetch_add(1, std::memory_order_seq_cst);
  bool result = false;
  for (;;) {
    const uint32_t now = event->word.load(std::memory_order_seq_cst);
    if ((now & kSetBit) != 0 || (now & ~kSetBit) != (seen & ~kSetBit)) {
      result = true;  // set, or set and reset again since this wait began
      break;
    }
    if (!blockOn(event, now, deadline)) {
      const uint32_t last = event->word.load(std::memory_order_acquire);
      result = (last & kSetBit) != 0 || (last & ~kSetBit) != (seen & ~kSetBit);
      break;
    }
  }
  event->waiters.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

// ---- mutex ----
struct Mutex {
  pthread_mutex_t mutex;
};

Mutex *createMutex() {
  auto *m = new (std::nothrow) Mutex{};
  if (m == nullptr) return nullptr;
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void destroyMutex(Mutex *mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(&mutex->mutex);
  delete mutex;
}

void lockMutex(Mutex *mutex) { pthread_mutex_lock(&mutex->mutex); }
void unlockMutex(Mutex *mutex) { pthread_mutex_unlock(&mutex->mutex); }

// ---- time ----
uint32_t tickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void sleepMs(int32_t ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void messageBox(const char *text, const char *caption) {
  std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
}

int64_t processId() { return static_cast<int64_t>(getpid()); }

}  // namespace qeltra::platform
