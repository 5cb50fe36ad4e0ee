/* The version of libqeltra these headers belong to; written by CMake from the project's version (CMakeLists.txt). */
#ifndef QELTRA_VERSION_H
#define QELTRA_VERSION_H

#define QELTRA_VERSION_MAJOR 0
#define QELTRA_VERSION_MINOR 1
#define QELTRA_VERSION_PATCH 0
#define QELTRA_VERSION_STRING "0.1.0"

#endif
