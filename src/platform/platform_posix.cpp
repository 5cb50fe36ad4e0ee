#include "platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace qeltra::platform {

namespace {
constexpr const char *kDllSuffix = ".dll";

// Directory (with trailing '/') of the shared object that holds this code.
std::string ownDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&ownDirectory), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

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

std::string resolveLibraryPath(const char *libraryFile) {
  if (libraryFile == nullptr || *libraryFile == '\0') return {};
  std::string name = libraryFile;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return name;
  // "netwire.dll" -> "libnetwire.so", in the plug-in directory "qeltra/" beside libqeltra (an
  // installed tree), else beside libqeltra itself (the build tree).
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, kDllSuffix) == 0) name.resize(name.size() - 4);
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) name += ".so";
  if (name.compare(0, 3, "lib") != 0) name = "lib" + name;
  std::string dir = ownDirectory();
  if (dir.empty()) return {};
  const std::string plugin = dir + PLUGIN_DIRECTORY + "/" + name;
  if (access(plugin.c_str(), F_OK) == 0) return plugin;
  return dir + name;
}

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
struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set;
};

Event *createEvent(bool initiallySet) {
  auto *e = new (std::nothrow) Event{};
  if (e == nullptr) return nullptr;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    delete e;
    return nullptr;
  }
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&e->mutex, nullptr) == 0;
  if (ok && pthread_cond_init(&e->cond, &attr) != 0) {
    pthread_mutex_destroy(&e->mutex);
    ok = false;
  }
  pthread_condattr_destroy(&attr);
  if (!ok) {
    delete e;
    return nullptr;
  }
  e->set = initiallySet;
  return e;
}

void destroyEvent(Event *event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

void setEvent(Event *event) {
  pthread_mutex_lock(&event->mutex);
  event->set = true;
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

void resetEvent(Event *event) {
  pthread_mutex_lock(&event->mutex);
  event->set = false;
  pthread_mutex_unlock(&event->mutex);
}

bool waitEvent(Event *event, int32_t timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  pthread_mutex_lock(&event->mutex);
  if (!event->set && timeoutMs > 0) {
    timespec deadline = deadlineAfter(timeoutMs);
    while (!event->set) {
      if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) == ETIMEDOUT) break;
    }
  }
  bool result = event->set;
  pthread_mutex_unlock(&event->mutex);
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

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int64_t processId() { return static_cast<int64_t>(getpid()); }

}  // namespace qeltra::platform
