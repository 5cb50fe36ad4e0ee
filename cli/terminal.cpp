/*
 * Detects a terminal on standard error, per platform.
 */
#include "terminal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qeltra::cli {

#if defined(_WIN32)
bool stderrIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode fails for a file or pipe, giving false.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}
#else
bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
#endif

}  // namespace qeltra::cli
