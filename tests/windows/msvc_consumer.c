/* A program as Visual Studio builds it against the Windows kit: qeltra.h, qeltra_util.h and qeltra.lib,
 * no C runtime (Debian has no MSVC one), only the Windows API functions declared below. Against the
 * simulator on QELTRA_SIM_UDP_PORT: a device handle appends and counts a record, and a session over
 * netwire.dll gets events through a __stdcall callback and an echo. Prints "ok" and exits 0, or names
 * the step that failed and exits 1. */
#include "qeltra.h"
#include "qeltra_util.h"

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *bytes, unsigned long count, unsigned long *written,
                                              void *overlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char *name, char *value, unsigned long size);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static void print(const char *text) {
  unsigned long length = 0, written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static void printNumber(long value) {
  char digits[16];
  int at = 15;
  unsigned long n = value < 0 ? (unsigned long)-value : (unsigned long)value;
  digits[at] = '\0';
  do digits[--at] = (char)('0' + n % 10); while ((n /= 10) != 0 && at > 1);
  if (value < 0) digits[--at] = '-';
  print(digits + at);
}

static void fail(const char *step, long code, const char *text) {
  print("failed: ");
  print(step);
  print(" gave ");
  printNumber(code);
  if (text != 0) {
    print(": ");
    print(text);
  }
  print("\n");
  ExitProcess(1);
}

static char *append(char *to, const char *text) {
  while (*text != '\0') *to++ = *text++;
  *to = '\0';
  return to;
}

static volatile long events;
static volatile long eventsWithData;

static void QELTRA_CALL onEvent(intptr_t context, uint32_t value, int32_t length, const void *data) {
  (void)value;
  if (context == 27 && length > 6 && ((const char *)data)[0] == 'e') ++eventsWithData;
  ++events;
}

int __stdcall start(void) {
  static char port[16], connection[128];
  if (GetEnvironmentVariableA("QELTRA_SIM_UDP_PORT", port, sizeof port) == 0) fail("QELTRA_SIM_UDP_PORT", 0, "not set");
  char *end = append(connection, "protocol=UDP,ipaddress=127.0.0.1,port=");
  end = append(end, port);
  append(end, ",timeout=2000,passwd=0");

  void *device = Connect(connection);
  if (device == 0) fail("Connect", QELTRA_LASTERROR(), qeltra_stage_text(QELTRA_LASTERROR()));
  int32_t result = DataAppend(device, "user", "pin=2701\tname=Visual Studio", 0);
  if (result == QELTRA_RESULT_NOT_OK || result == QELTRA_RESULT_BAD_REQUEST) fail("DataAppend", result, qeltra_result_text(result));
  result = DataCount(device, "user", "pin=2701", 0);
  if (result != 1) fail("DataCount", result, qeltra_result_text(result));
  Disconnect(device);

  long portNumber = 0;
  for (const char *p = port; *p >= '0' && *p <= '9'; ++p) portNumber = portNumber * 10 + (*p - '0');
  void *session = QELTRA_INIT("netwire.dll", "127.0.0.1", (int32_t)portNumber, 0, onEvent, 27, 0);
  if (session == 0) fail("QELTRA_INIT", QELTRA_LASTERROR(), qeltra_stage_text(QELTRA_LASTERROR()));
  static uint8_t buffer[32] = "echo";
  int16_t word = 201;
  QELTRA_SENDCMD(session, &word, buffer, 16, 5, 2000);
  if (word != QELTRA_REPLY_OK || buffer[0] != 'e' || buffer[4] != 0) fail("QELTRA_SENDCMD", word, qeltra_status_text(word));
  for (int i = 0; i < 100 && eventsWithData < 3; ++i) Sleep(50);
  QELTRA_CLOSE(session);
  if (eventsWithData < 3) fail("events", events, "fewer than 3 events with their data and context within 5 s");

  print("ok: counted 1 record, ");
  printNumber(events);
  print(" events\n");
  ExitProcess(0);
  return 0;
}
