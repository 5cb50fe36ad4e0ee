// qeltra --trace FILE: the library's trace (QELTRA_TRACE) for this run.
#pragma once

#include <string>

namespace qeltra::cli {

// Sets QELTRA_TRACE to `file` in this process's environment, before the first session opens.
void setTraceFile(const std::string &file);

}  // namespace qeltra::cli
