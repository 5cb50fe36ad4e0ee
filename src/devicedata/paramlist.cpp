// The parameter list that takes connection strings apart.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>

#include "devicedata/devicedata.h"
#include "protocol/packet.h"

namespace qeltra::devicedata {

namespace {

// Overwrites memory that may have held a password; the volatile stores are not optimised away.
void wipe(void *memory, size_t size) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(memory);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// The whole allocation is wiped, not just the used part. The null check matters because
// paramListCreate sets the size before it allocates, so a failed creation arrives here with no
// pool and a nonzero size.
void releasePool(char *pool, int32_t size) {
  if (pool == nullptr) return;
  wipe(pool, static_cast<size_t>(size));
  std::free(pool);
}

// The two arrays must stay equally long, so entryCapacity rises only after both have been
// enlarged. Each new pointer is stored as soon as its realloc succeeds, because the old block is
// gone by then.
bool growSlots(ParamList *list) {
  if (list->entryCapacity > INT32_MAX - ENTRY_STEP) return false;
  const int32_t capacity = list->entryCapacity + ENTRY_STEP;
  auto *entries = static_cast<char **>(std::realloc(list->entries, sizeof(char *) * static_cast<size_t>(capacity)));
  if (entries == nullptr) return false;
  list->entries = entries;
  auto *chain = static_cast<int32_t *>(std::realloc(list->keyChain, sizeof(int32_t) * static_cast<size_t>(capacity)));
  if (chain == nullptr) return false;  // the larger entries array is harmless; capacity stays
  // A slot must read as a chain end before its entry is linked: linkEntry sets only the
  // predecessor's link and never the new entry's own.
  for (int32_t i = list->entryCapacity; i < capacity; ++i) chain[i] = -1;
  list->keyChain = chain;
  list->entryCapacity = capacity;
  return true;
}

// Moves the pool into a larger allocation (never in place, so the old bytes can be wiped) and
// rebases the pointers of entries 0..entryCount, the entry being added included.
bool growPool(ParamList *list) {
  if (list->poolSize > INT32_MAX - POOL_STEP) return false;
  const int32_t size = list->poolSize + POOL_STEP;
  auto *pool = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
  if (pool == nullptr) return false;
  std::memcpy(pool, list->pool, static_cast<size_t>(list->poolUsed));
  // Each pointer is turned into an offset from the old pool and applied to the new one, so this
  // has to run before the old pool is released. Including index entryCount relies on addEntry
  // having set that slot already.
  for (int32_t i = 0; i <= list->entryCount; ++i) list->entries[i] = pool + (list->entries[i] - list->pool);
  releasePool(list->pool, list->poolSize);
  list->pool = pool;
  list->poolSize = size;
  return true;
}

// New entries go to the tail of the chain, so when a key occurs twice the lookup meets the earlier
// entry first.
void linkEntry(ParamList *list, int32_t entry, uint32_t bucket) {
  int32_t *slot = &list->keyBuckets[bucket];
  while (*slot != -1) slot = &list->keyChain[*slot];
  *slot = entry;
}

// Adds the first `length` bytes of `text` as one entry (the terminator is added here).
int32_t addEntry(ParamList *list, const char *text, size_t length) {
  // `text` must not point into this list's own pool: growing the pool frees the old one while the
  // loop below is still reading `text`.
  if (list->entryCount >= list->entryCapacity && !growSlots(list)) return -1;
  const int32_t start = list->poolUsed;
  list->entries[list->entryCount] = list->pool + start;
  // Look for the first occurrence of the separator while copying; a byte that breaks a partial
  // match is not tried again as the start of a new one.
  int32_t match = 0;
  size_t keyLength = 0;
  bool keyed = false;
  // The extra round at i == length stores the terminator through the same capacity check as the
  // other bytes. With separator "=", "Host=abc" sets keyLength to 4 at i = 4; match then becomes
  // -1, so a later "=" is plain value text.
  for (size_t i = 0; i <= length; ++i) {
    const char c = i < length ? text[i] : '\0';
    if (list->poolUsed >= list->poolSize && !growPool(list)) {
      // `start` is an offset, so it still holds if the pool moved earlier in this loop. As
      // entryCount has not been raised yet, restoring poolUsed is enough to drop the partial
      // entry.
      wipe(list->pool + start, static_cast<size_t>(list->poolUsed - start));
      list->poolUsed = start;
      return -1;
    }
    list->pool[list->poolUsed++] = c;
    if (i == length || match < 0) continue;
    if (c == list->separator[match]) {
      if (match == 0) keyLength = i;
      if (list->separator[match + 1] == '\0') {
        keyed = true;
        match = -1;
      } else {
        ++match;
      }
    } else {
      match = 0;
    }
  }
  // A text without the separator is stored and counted but joins no bucket, so no lookup by name
  // returns it.
  if (keyed) {
    const auto *key = reinterpret_cast<const uint8_t *>(list->entries[list->entryCount]);
    linkEntry(list, list->entryCount, hash32(std::span<const uint8_t>(key, keyLength)) % KEY_HASH_MODULUS);
  }
  return ++list->entryCount;
}

}  // namespace

// Must give the same bucket as the hash in addEntry, which covers only the key's bytes; otherwise
// paramListFind would search the wrong chain.
uint32_t keyHash(const char *text) {
  if (text == nullptr) return 0;
  return hash32(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text), std::strlen(text))) %
         KEY_HASH_MODULUS;
}

int32_t leadingInt(const char *text) {
  if (text == nullptr) return 0;
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Capping at 2147483648 on every digit keeps the 64-bit value from overflowing on long input,
    // and still leaves room for the lowest negative: "-3000000000" gives -2147483648, while
    // "3000000000" is cut to 2147483647 below.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

ParamList *paramListCreate(const char *separator) {
  auto *list = static_cast<ParamList *>(std::calloc(1, sizeof(ParamList)));
  if (list == nullptr) return nullptr;
  list->entryCapacity = ENTRY_STEP;
  list->poolSize = POOL_STEP;
  list->entries = static_cast<char **>(std::calloc(ENTRY_STEP, sizeof(char *)));
  list->keyChain = static_cast<int32_t *>(std::calloc(ENTRY_STEP, sizeof(int32_t)));
  list->pool = static_cast<char *>(std::calloc(POOL_STEP, 1));
  if (list->entries == nullptr || list->keyChain == nullptr || list->pool == nullptr) {
    paramListFree(list);
    return nullptr;
  }
  if (separator != nullptr && *separator != '\0') {
    // A longer separator is cut to its first 15 characters, and the cut form is what entries are
    // split and looked up by.
    std::strncpy(list->separator, separator, SEPARATOR_SIZE - 1);
    list->separator[SEPARATOR_SIZE - 1] = '\0';
  } else {
    std::strcpy(list->separator, "=");
  }
  // Needed even on fresh memory: calloc leaves zeros in the buckets and chains, and zero would
  // mean entry 0 rather than empty.
  paramListReset(list);
  return list;
}

// Keeps the separator and the grown arrays for reuse. Wiping poolUsed bytes is enough here, since
// a failed add has already wiped its own bytes beyond that mark.
void paramListReset(ParamList *list) {
  if (list == nullptr) return;
  if (list->pool != nullptr) wipe(list->pool, static_cast<size_t>(list->poolUsed));
  list->entryCount = 0;
  list->poolUsed = 0;
  for (int32_t i = 0; i < list->entryCapacity; ++i) list->keyChain[i] = -1;
  for (int32_t &bucket : list->keyBuckets) bucket = -1;
}

int32_t paramListAdd(ParamList *list, const char *text) {
  if (list == nullptr) return -1;
  if (text == nullptr) return list->entryCount;
  return addEntry(list, text, std::strlen(text));
}

int32_t paramListParse(ParamList *list, const char *text, const char *delimiter) {
  if (list == nullptr) return -1;
  // This wipes the pool before `text` is read, so `text` must not be a value obtained from the
  // same list.
  paramListReset(list);
  if (text == nullptr) return 0;
  if (delimiter == nullptr) delimiter = "";
  const size_t delimiterLength = std::strlen(delimiter);
  size_t pieceStart = 0;
  size_t match = 0;
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (delimiterLength == 0) continue;
    if (text[i] != delimiter[match]) {
      match = 0;
    } else if (++match == delimiterLength) {
      // i is at the delimiter's last character, hence the + 1. For "a=1,b=2" split at ",", i = 3
      // gives length 3 + 1 - 1 - 0 = 3 and the next piece starts at 4.
      if (addEntry(list, text + pieceStart, i + 1 - delimiterLength - pieceStart) < 0) {
        paramListReset(list);
        return -1;
      }
      pieceStart = i + 1;
      match = 0;
    }
  }
  // The last piece has no delimiter behind it. An empty text therefore yields one entry, unlike a
  // null text, and an empty delimiter makes the whole text a single entry.
  if (addEntry(list, text + pieceStart, i - pieceStart) < 0) {
    paramListReset(list);
    return -1;
  }
  return list->entryCount;
}

int32_t paramListFind(const ParamList *list, const char *name) {
  if (list == nullptr || name == nullptr) return -1;
  // A name holding the separator can never be a whole key.
  if (std::strstr(name, list->separator) != nullptr) return -1;
  const size_t nameLength = std::strlen(name);
  const size_t separatorLength = std::strlen(list->separator);
  // Different keys can share a bucket, so the text is compared as well. Requiring the separator
  // right behind the name keeps "Host" from matching "Hostname=x".
  for (int32_t i = list->keyBuckets[keyHash(name)]; i >= 0; i = list->keyChain[i]) {
    const char *entry = list->entries[i];
    if (std::strncmp(entry, name, nameLength) == 0 &&
        std::strncmp(entry + nameLength, list->separator, separatorLength) == 0)
      return i;
  }
  return -1;
}

const char *paramListText(const ParamList *list, const char *name) {
  const int32_t i = paramListFind(list, name);
  if (i < 0) return nullptr;
  // The match is exact, so the name's length is also the key's: in "Port=80" the value starts at 4
  // + 1 = 5. For "Port=" the result is an empty string, not null.
  return list->entries[i] + std::strlen(name) + std::strlen(list->separator);
}

int32_t paramListInt(const ParamList *list, const char *name, int32_t fallback) {
  const char *value = paramListText(list, name);
  // Only a missing or empty value takes the fallback; a value without leading digits, such as
  // "abc", gives 0.
  if (value == nullptr || *value == '\0') return fallback;
  return leadingInt(value);
}

// Also accepts the half-built list of a failed paramListCreate, whose arrays may be null.
void paramListFree(ParamList *list) {
  if (list == nullptr) return;
  releasePool(list->pool, list->poolSize);
  std::free(list->entries);
  std::free(list->keyChain);
  std::free(list);
}

}  // namespace qeltra::devicedata
