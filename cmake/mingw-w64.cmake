# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix-thread variant of g++):
#   cmake -S . -B build-win --toolchain cmake/mingw-w64.cmake
# The DLLs and programs link the compiler's runtime statically, so they need nothing beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QELTRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QELTRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QELTRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QELTRA_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QELTRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built for Windows run under Wine (cmake/QeltraWindows.cmake sets the emulator).
