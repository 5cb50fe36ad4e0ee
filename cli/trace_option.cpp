/*
 * Passes the trace file name on through the environment, replacing any earlier value.
 */
#include "trace_option.h"

#include <cstdlib>

namespace qeltra::cli {

void setTraceFile(const std::string &file) {
#ifdef _WIN32
  _putenv_s("QELTRA_TRACE", file.c_str());
#else
  setenv("QELTRA_TRACE", file.c_str(), 1);
#endif
}

}  // namespace qeltra::cli
