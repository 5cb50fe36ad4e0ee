// Where a bare library file name is loaded from, written once over the per-OS primitives.
#include "platform.h"
#include "platform_os.h"

namespace qeltra::platform {

std::string resolveLibraryPath(const char *libraryFile) {
  if (libraryFile == nullptr || *libraryFile == '\0') return {};
  const std::string given = libraryFile;
  if (os::isPath(given)) return given;
  // A bare name is looked up only in the plug-in directory beside libqeltra (an installed tree) and
  // beside libqeltra itself (the build tree), never through the search path.
  const std::string name = os::libraryName(given);
  const std::string dir = os::ownDirectory();
  if (dir.empty()) return {};
  const std::string plugin = dir + PLUGIN_DIRECTORY + os::SEPARATOR + name;
  if (os::fileExists(plugin)) return plugin;
  return dir + name;
}

}  // namespace qeltra::platform
