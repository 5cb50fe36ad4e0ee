// Operating-system services used by the library: dynamic libraries, threads, manual-reset events,
// a mutex, the millisecond tick, pauses and the message box. Everything else in the library is
// written against this header only; platform_posix.cpp and platform_win32.cpp implement it.
#pragma once

#include <cstdint>
#include <string>

namespace qeltra::platform {

// ---- dynamic libraries ----
struct Library;
// Maps a bare library file name such as "netwire.dll" to the platform's name ("libnetwire.so" on
// POSIX) inside the plug-in directory PLUGIN_DIRECTORY beside libqeltra when the file is there (an
// installed tree: <libdir>/qeltra/), else inside the directory that holds libqeltra itself (the
// build tree). A name with a path separator is returned unchanged: loading it is the caller's choice.
inline constexpr const char *PLUGIN_DIRECTORY = "qeltra";
std::string resolveLibraryPath(const char *libraryFile);
Library *loadLibrary(const char *libraryFile);  // resolves the name as above; null on failure
void *findSymbol(Library *library, const char *name);
void unloadLibrary(Library *library);

// ---- threads ----
struct Thread;
using ThreadMain = int (*)(void *argument);
Thread *startThread(ThreadMain main, void *argument);  // null on failure
void joinThread(Thread *thread);                        // waits without limit, then releases the handle
void detachThread(Thread *thread);                      // releases the handle; the thread runs on
bool isCurrentThread(const Thread *thread);

// ---- manual-reset events ----
// A set event releases every waiter and stays set until reset; a thread blocked at a set is released
// by it even if a reset follows at once. A wait of 0 ms polls. On POSIX a set with nobody waiting,
// a reset and a poll stay in user space.
struct Event;
Event *createEvent(bool initiallySet);  // null on failure
void destroyEvent(Event *event);
void setEvent(Event *event);
void resetEvent(Event *event);
bool waitEvent(Event *event, int32_t timeoutMs);  // true when set; a negative time-out counts as 0
// A set in two halves, for a set made under a lock that the released threads take next: the first
// sets the event (polls and new waits see it at once), the second releases the threads blocked on
// it, once the lock is given up, so that they do not wake only to wait for the lock. Every
// setEventQuietly is followed by wakeWaiters on the same event.
#if defined(_WIN32)
inline void setEventQuietly(Event *event) { setEvent(event); }  // releases its waiters at once
inline void wakeWaiters(Event *) {}
#else
void setEventQuietly(Event *event);
void wakeWaiters(Event *event);
#endif

// ---- mutex (non-recursive) ----
struct Mutex;
Mutex *createMutex();  // null on failure
void destroyMutex(Mutex *mutex);
void lockMutex(Mutex *mutex);
void unlockMutex(Mutex *mutex);

// ---- time ----
uint32_t tickMs();            // monotonic milliseconds, wraps at 2^32
void sleepMs(int32_t ms);     // negative counts as 0

// ---- user interface ----
void messageBox(const char *text, const char *caption);

// ---- process ----
int64_t processId();

}  // namespace qeltra::platform
