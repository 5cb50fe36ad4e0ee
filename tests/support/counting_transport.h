// The counting transport (counting_transport.cpp): a pass-through to a real transport library that
// counts the reads that stayed silent for their whole time-out and the packets sent. Loaded by the
// library from COUNTING_TRANSPORT; the test reaches the same instance through these functions.
#pragma once

#include <cstdint>

extern "C" {
typedef bool (*CountingUseFn)(const char *path);
typedef uint32_t (*CountingSilentReadsFn)(int32_t timeoutMs);
typedef uint32_t (*CountingSentFn)(uint16_t code);
typedef void (*CountingResetFn)();
}
