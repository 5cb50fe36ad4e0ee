/* Header-only companion of qeltra.h: the version of the headers and the texts of the library's codes.
 * Everything here is static inline; it adds nothing to the library's exports and needs no link step.
 * The texts are those of the tables in qeltra.h (and, for the device's own numbers, of
 * QELTRA_DEVICE_CODES below); the returned texts are constant and never freed. */
#ifndef QELTRA_UTIL_H
#define QELTRA_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "qeltra.h"
#include "qeltra_version.h" /* QELTRA_VERSION_MAJOR, _MINOR, _PATCH and QELTRA_VERSION_STRING; beside this file */

/* Negative numbers that the device itself answers a text request with ("Result=<n>"), as the simulator
 * (qeltra-sim) gives them; a real device may use other numbers. X(name, value, text), as in qeltra.h. */
#define QELTRA_DEVICE_CODES(X)                                                                              \
  X(QELTRA_DEVICE_BAD_REQUEST,    -101, "a required parameter is missing")                                    \
  X(QELTRA_DEVICE_UNKNOWN_ACTION, -102, "unknown action")                                                     \
  X(QELTRA_DEVICE_UNKNOWN_TABLE,  -103, "unknown table")                                                      \
  X(QELTRA_DEVICE_UNKNOWN_FIELD,  -104, "unknown field")                                                      \
  X(QELTRA_DEVICE_BAD_FILTER,     -105, "a filter term without '='")                                          \
  X(QELTRA_DEVICE_BAD_DATA,       -106, "malformed data (a pair without '=' or no assignments)")              \
  X(QELTRA_DEVICE_UNKNOWN_ITEM,   -107, "unknown item")                                                       \
  X(QELTRA_DEVICE_READ_ONLY_ITEM, -108, "the item is read-only")

#define QELTRA_CODE_CONSTANT_(name, value, text) name = (value),
enum QeltraDeviceCode { QELTRA_DEVICE_CODES(QELTRA_CODE_CONSTANT_) };
#undef QELTRA_CODE_CONSTANT_

#define QELTRA_CODE_CASE_(name, value, text) case (value): return (text);

/* The text of a function result (QELTRA_RESULT_CODES), or NULL when `code` is none of them:
 * then it is a count or length, or, from a query, the device's own number (qeltra_device_code_text). */
static inline const char *qeltra_result_text(int32_t code) {
  switch (code) { QELTRA_RESULT_CODES(QELTRA_CODE_CASE_) default: return NULL; }
}

/* The text of a command word on return (QELTRA_STATUS_CODES), or NULL for other reply codes. */
static inline const char *qeltra_status_text(int32_t word) {
  switch (word) { QELTRA_STATUS_CODES(QELTRA_CODE_CASE_) default: return NULL; }
}

/* The text of a QELTRA_LASTERROR value (QELTRA_STAGE_CODES), or NULL. */
static inline const char *qeltra_stage_text(int32_t stage) {
  switch (stage) { QELTRA_STAGE_CODES(QELTRA_CODE_CASE_) default: return NULL; }
}

/* The text of a result of base64_decode or Base64WriteToBMP (QELTRA_IMAGE_CODES), or NULL. */
static inline const char *qeltra_image_text(int32_t code) {
  switch (code) { QELTRA_IMAGE_CODES(QELTRA_CODE_CASE_) default: return NULL; }
}

/* The text of a device's own number (QELTRA_DEVICE_CODES), or NULL. */
static inline const char *qeltra_device_code_text(int32_t code) {
  switch (code) { QELTRA_DEVICE_CODES(QELTRA_CODE_CASE_) default: return NULL; }
}

#undef QELTRA_CODE_CASE_

#endif
