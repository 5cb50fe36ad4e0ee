#include "platform.h"
#include "platform_os.h"

#include <windows.h>

#include <new>

namespace qeltra::platform {

// Directory (with trailing '\\') of the DLL that holds this code.
std::string os::ownDirectory() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&ownDirectory), &self))
    return {};
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::string s(path, n);
  const auto slash = s.find_last_of("\\/");
  return slash == std::string::npos ? std::string{} : s.substr(0, slash + 1);
}

bool os::isPath(const std::string &name) { return name.find_first_of("\\/:") != std::string::npos; }
std::string os::libraryName(std::string name) { return name; }
bool os::fileExists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

Library *loadLibrary(const char *libraryFile) {
  const std::string path = resolveLibraryPath(libraryFile);
  if (path.empty()) return nullptr;
  // The safe search flags want a full path; the library's own dependencies then come from its
  // directory and the system directory only, never from the current directory or PATH.
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  // No dialog box when the file is missing or broken: the caller gets a null handle.
  DWORD oldMode = 0;
  const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode) != FALSE;
  HMODULE module = LoadLibraryExA(full, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (quiet) SetThreadErrorMode(oldMode, nullptr);
  return reinterpret_cast<Library *>(module);
}

void *findSymbol(Library *library, const char *name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void unloadLibrary(Library *library) {
  if (library != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

struct Thread {
  HANDLE handle;
  DWORD id;
};

namespace {
struct StartInfo {
  ThreadMain main;
  void *argument;
};
DWORD WINAPI threadTrampoline(LPVOID raw) {
  StartInfo info = *static_cast<StartInfo *>(raw);
  delete static_cast<StartInfo *>(raw);
  return static_cast<DWORD>(info.main(info.argument));
}
}  // namespace

Thread *startThread(ThreadMain main, void *argument) {
  auto *t = new (std::nothrow) Thread{};
  auto *info = new (std::nothrow) StartInfo{main, argument};
  if (t == nullptr || info == nullptr) {
    delete t;
    delete info;
    return nullptr;
  }
  t->handle = CreateThread(nullptr, 0, threadTrampoline, info, 0, &t->id);
  if (t->handle == nullptr) {
    delete t;
    delete info;
    return nullptr;
  }
  return t;
}

void joinThread(Thread *thread) {
  if (thread == nullptr) return;
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

void detachThread(Thread *thread) {
  if (thread == nullptr) return;
  CloseHandle(thread->handle);
  delete thread;
}

bool isCurrentThread(const Thread *thread) { return thread != nullptr && thread->id == GetCurrentThreadId(); }

// A flag under a slim reader/writer lock with a condition variable: no call leaves the process (a
// kernel event costs a system call per set, reset and wait). Windows Vista and later.
// A set releases every thread waiting at that moment, also when a reset follows at once: `sets`
// counts them, and a waiter that sees the count move was set free while it waited.
struct Event {
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
  bool set;
  uint32_t sets;
};

Event *createEvent(bool initiallySet) {
  auto *e = new (std::nothrow) Event{};
  if (e == nullptr) return nullptr;
  InitializeSRWLock(&e->lock);
  InitializeConditionVariable(&e->changed);
  e->set = initiallySet;
  return e;
}
void destroyEvent(Event *event) { delete event; }
void setEvent(Event *event) {
  AcquireSRWLockExclusive(&event->lock);
  event->set = true;
  ++event->sets;
  WakeAllConditionVariable(&event->changed);  // under the lock: a released waiter may destroy the event
  ReleaseSRWLockExclusive(&event->lock);
}
void resetEvent(Event *event) {
  AcquireSRWLockExclusive(&event->lock);
  event->set = false;
  ReleaseSRWLockExclusive(&event->lock);
}
bool waitEvent(Event *event, int32_t timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  AcquireSRWLockExclusive(&event->lock);
  bool result = event->set;
  if (!result && timeoutMs > 0) {
    // Against the tick's deadline: a wake-up without a set and a sleep cut short both wait on.
    const uint32_t seen = event->sets;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    while (!event->set && event->sets == seen) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      SleepConditionVariableSRW(&event->changed, &event->lock, static_cast<DWORD>(deadline - now), 0);
    }
    result = event->set || event->sets != seen;
  }
  ReleaseSRWLockExclusive(&event->lock);
  return result;
}

struct Mutex {
  SRWLOCK lock;
};
Mutex *createMutex() {
  auto *m = new (std::nothrow) Mutex{};
  if (m != nullptr) InitializeSRWLock(&m->lock);
  return m;
}
void destroyMutex(Mutex *mutex) { delete mutex; }
void lockMutex(Mutex *mutex) { AcquireSRWLockExclusive(&mutex->lock); }
void unlockMutex(Mutex *mutex) { ReleaseSRWLockExclusive(&mutex->lock); }

uint32_t tickMs() { return static_cast<uint32_t>(GetTickCount64()); }

void sleepMs(int32_t ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

void messageBox(const char *text, const char *caption) {
  MessageBoxA(nullptr, text != nullptr ? text : "", caption != nullptr ? caption : "", MB_OK | MB_ICONERROR);
}

int64_t processId() { return static_cast<int64_t>(GetCurrentProcessId()); }

}  // namespace qeltra::platform
