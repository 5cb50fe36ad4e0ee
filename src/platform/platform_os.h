// The per-OS primitives that the OS-independent rules of the platform layer are written over;
// platform_posix.cpp and platform_win32.cpp implement them.
#pragma once

#include <string>

namespace qeltra::platform::os {

std::string ownDirectory();                  // the directory of the module that holds this code, with its separator; empty when unknown
bool isPath(const std::string &name);        // the name holds a path separator (or, on Windows, a drive)
std::string libraryName(std::string name);  // a bare "netwire.dll" as this OS names its file
inline constexpr char SEPARATOR =
#if defined(_WIN32)
    '\\';
#else
    '/';
#endif
bool fileExists(const std::string &path);

}  // namespace qeltra::platform::os
