# Cross-build for 32-bit Windows (x86) with Debian's mingw-w64 (the posix-thread variant of g++):
#   cmake -S . -B build-win-x86 --toolchain cmake/mingw-w64-i686.cmake
# Everything else is as for 64-bit Windows (cmake/mingw-w64.cmake).
set(QELTRA_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
