// A webtable connection that closes itself.
#pragma once

#include <memory>
#include <string>

#include "qeltra_webtable.h"

struct Closer {
  // unique_ptr skips the deleter when it holds null, so a refused OpenURL never reaches CloseURL
  // from here.
  void operator()(void *connection) const { CloseURL(connection); }
};
using Connection = std::unique_ptr<void, Closer>;

// A refused URL gives an empty Connection.
inline Connection open(const std::string &url, const char *name = "admin", const char *password = "admin") {
  return Connection(OpenURL(url.c_str(), name, password));
}
