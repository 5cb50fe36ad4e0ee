# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix-thread variant of g++):
#   cmake -S . -B build-win --toolchain cmake/mingw-w64.cmake
# cmake/mingw-w64-i686.cmake sets QELTRA_MINGW_PREFIX to i686-w64-mingw32 and includes this file for
# 32-bit Windows. The DLLs and programs link the compiler's runtime statically, so they need nothing
# beside them.
if(NOT QELTRA_MINGW_PREFIX)
  set(QELTRA_MINGW_PREFIX x86_64-w64-mingw32)
endif()
set(CMAKE_SYSTEM_NAME Windows)
if(QELTRA_MINGW_PREFIX MATCHES "^i686")
  set(CMAKE_SYSTEM_PROCESSOR x86)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()

set(CMAKE_C_COMPILER ${QELTRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QELTRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QELTRA_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QELTRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 is the oldest Windows the DLLs run on: the Windows headers declare nothing newer.
set(_qeltra_win7 "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DNTDDI_VERSION=0x06010000")
set(CMAKE_C_FLAGS_INIT "${_qeltra_win7}")
set(CMAKE_CXX_FLAGS_INIT "${_qeltra_win7}")
set(_qeltra_link "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_qeltra_link}")
# On x86 a __stdcall function's symbol carries its argument size (_ZEZAVE_INIT@12); every DLL exports
# the plain name (ZEZAVE_INIT), as callers look the entry points up by it. The import libraries, which
# must keep the decorated names, are made from a .def with the sizes (cmake/QeltraWindows.cmake).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(_qeltra_dll_link "${_qeltra_link} -Wl,--kill-at")
else()
  set(_qeltra_dll_link "${_qeltra_link}")
endif()
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_qeltra_dll_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_qeltra_dll_link}")

# Programs built for Windows run under Wine (cmake/QeltraWindows.cmake sets the emulator).
