// serwire's port on Windows: a COM port opened for overlapped I/O, its line set through the DCB,
// and an auto-reset event that cuts a pending read short.
//
// A read is one overlapped ReadFile with an interval time-out only: it waits for the first byte
// for as long as it takes and completes once the line pauses after it. serwire's own time-out and
// the wake-up end the wait; the read is then cancelled, and whatever it had already received is
// kept, never lost.
#include <windows.h>

#include <cstdint>
#include <new>
#include <string>

#include "line_dcb_win32.h"
#include "port.h"

namespace serwire {

struct Port {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE wake = nullptr;          // auto-reset: set by wakePort, consumed by one read
  HANDLE readDone = nullptr;      // manual-reset, for the overlapped read
  HANDLE writeDone = nullptr;     // manual-reset, for the overlapped write
  DCB saved{};                    // the settings found at open, given back at close
  COMMTIMEOUTS savedTimeouts{};
};

namespace {

constexpr int32_t kMinBaud = 50;
constexpr int32_t kMaxBaud = 4000000;

void release(Port *port) {
  if (port->handle != INVALID_HANDLE_VALUE) CloseHandle(port->handle);
  for (HANDLE event : {port->wake, port->readDone, port->writeDone})
    if (event != nullptr) CloseHandle(event);
  delete port;
}

// "COM5" and "\\.\COM12" name the same kind of port; the device namespace prefix is what lets
// CreateFile open ports numbered 10 and above.
std::string deviceName(const char *name) {
  const std::string text = name;
  if (text.rfind("\\\\.\\", 0) == 0) return text;
  return "\\\\.\\" + text;
}

// Waits for the overlapped operation on `done` up to `timeoutMs` (or for the wake-up when `wake`
// is given), cancels it when it has not completed, and reports the bytes it moved.
enum class Waited { Completed, TimedOut, Woken, Failed };
Waited finish(Port *port, OVERLAPPED *operation, HANDLE wake, int32_t timeoutMs, DWORD *moved) {
  HANDLE events[2] = {wake, operation->hEvent};
  const DWORD count = wake != nullptr ? 2 : 1;
  HANDLE *first = wake != nullptr ? events : events + 1;
  const DWORD waited = WaitForMultipleObjects(count, first, FALSE, static_cast<DWORD>(timeoutMs));
  Waited outcome = Waited::Completed;
  if (waited == WAIT_TIMEOUT) {
    outcome = Waited::TimedOut;
  } else if (wake != nullptr && waited == WAIT_OBJECT_0) {
    outcome = Waited::Woken;
  } else if (waited != WAIT_OBJECT_0 + count - 1) {
    outcome = Waited::Failed;
  }
  if (outcome != Waited::Completed) CancelIoEx(port->handle, operation);
  *moved = 0;
  if (!GetOverlappedResult(port->handle, operation, moved, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED)
    return Waited::Failed;
  return outcome;
}

}  // namespace

std::string portKey(const char *name) {
  if (name == nullptr || name[0] == '\0') return {};
  std::string key = deviceName(name);
  for (char &c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

bool supportedBaudRate(int32_t baudRate) { return baudRate >= kMinBaud && baudRate <= kMaxBaud; }

Port *openPort(const char *name, int32_t baudRate, const LineOptions &options) {
  if (name == nullptr || name[0] == '\0' || !supportedBaudRate(baudRate)) return nullptr;
  Port *port = new (std::nothrow) Port;
  if (port == nullptr) return nullptr;
  std::string device;
  try {
    device = deviceName(name);
  } catch (...) {
    release(port);
    return nullptr;
  }
  // No sharing, not inherited by child processes (no security attributes), overlapped I/O.
  port->handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  port->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  port->readDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  port->writeDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  port->saved.DCBlength = sizeof port->saved;
  if (port->handle == INVALID_HANDLE_VALUE || port->wake == nullptr || port->readDone == nullptr ||
      port->writeDone == nullptr || GetFileType(port->handle) != FILE_TYPE_CHAR ||
      !GetCommState(port->handle, &port->saved) || !GetCommTimeouts(port->handle, &port->savedTimeouts)) {
    release(port);
    return nullptr;
  }
  DCB line = port->saved;
  if (!lineDcb(&line, baudRate, options)) {
    release(port);
    return nullptr;
  }
  // Reads: complete 1 ms after the line goes quiet, however long the first byte takes; writes: no
  // time-out of the driver's own (writePort keeps its time).
  COMMTIMEOUTS timeouts{1, 0, 0, 0, 0};
  // A driver that refuses the toggle (one whose adapter switches direction itself) gets the line
  // as RS232 has it.
  bool set = SetCommState(port->handle, &line) != 0;
  if (!set && line.fRtsControl == RTS_CONTROL_TOGGLE) {
    line.fRtsControl = RTS_CONTROL_ENABLE;
    set = SetCommState(port->handle, &line) != 0;
  }
  if (!set || !SetCommTimeouts(port->handle, &timeouts) ||
      !PurgeComm(port->handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)) {
    SetCommState(port->handle, &port->saved);
    release(port);
    return nullptr;
  }
  return port;
}

void closePort(Port *port) {
  if (port == nullptr) return;
  SetCommTimeouts(port->handle, &port->savedTimeouts);
  SetCommState(port->handle, &port->saved);
  release(port);
}

bool writePort(Port *port, std::span<const uint8_t> bytes, int32_t timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED operation{};
    operation.hEvent = port->writeDone;
    ResetEvent(port->writeDone);
    const auto length = static_cast<DWORD>(bytes.size() - done);
    if (!WriteFile(port->handle, bytes.data() + done, length, nullptr, &operation) &&
        GetLastError() != ERROR_IO_PENDING)
      return false;
    const ULONGLONG now = GetTickCount64();
    const int32_t left = now < deadline ? static_cast<int32_t>(deadline - now) : 0;
    DWORD moved = 0;
    const Waited outcome = finish(port, &operation, nullptr, left, &moved);
    done += moved;
    if (outcome != Waited::Completed || moved == 0) return done == bytes.size();
  }
  return true;
}

ReadStatus readPort(Port *port, std::span<uint8_t> into, int32_t timeoutMs, size_t *count) {
  *count = 0;
  if (WaitForSingleObject(port->wake, 0) == WAIT_OBJECT_0) return ReadStatus::Woken;  // given before the read
  OVERLAPPED operation{};
  operation.hEvent = port->readDone;
  ResetEvent(port->readDone);
  const auto room = static_cast<DWORD>(into.size() < MAXDWORD ? into.size() : MAXDWORD);
  if (!ReadFile(port->handle, into.data(), room, nullptr, &operation) && GetLastError() != ERROR_IO_PENDING)
    return ReadStatus::Failed;
  DWORD moved = 0;
  const Waited outcome = finish(port, &operation, port->wake, timeoutMs, &moved);
  *count = moved;
  if (moved > 0) {
    // Bytes already taken off the line are handed on; a wake-up that came with them is kept for
    // the next read.
    if (outcome == Waited::Woken) SetEvent(port->wake);
    return ReadStatus::Data;
  }
  if (outcome == Waited::Woken) return ReadStatus::Woken;
  if (outcome == Waited::Failed) return ReadStatus::Failed;
  // A read that completes with nothing (the line went away): wait out the time rather than spin,
  // but still on the wake-up.
  if (outcome == Waited::Completed && timeoutMs > 0 &&
      WaitForSingleObject(port->wake, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0)
    return ReadStatus::Woken;
  return ReadStatus::TimedOut;
}

void wakePort(Port *port) { SetEvent(port->wake); }

void discardInput(Port *port) { PurgeComm(port->handle, PURGE_RXCLEAR); }

}  // namespace serwire
