// What the tool asks of the console it runs in.
#pragma once

namespace qeltra::cli {

bool stderrIsTerminal();  // true when standard error is a terminal (for progress lines)

}  // namespace qeltra::cli
