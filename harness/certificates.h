// Throw-away self-signed certificates for the HTTPS tests and benchmarks, made with the openssl command in a
// temporary directory that is removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testcert {

struct Files {
  std::string cert, key;  // PEM files; empty when openssl failed
};

class Directory {
 public:
  static const std::string &path() {
    static Directory directory;
    return directory.path_;
  }
  ~Directory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

 private:
  Directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qeltra-cert-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  std::string path_;
};

// A certificate for the subjectAltName list `names` ("IP:127.0.0.1,DNS:localhost"), its files
// called `stem`.pem and `stem`.key. `names` and `stem` are the test's own constants.
inline Files make(const std::string &stem, const std::string &names) {
  const std::string &dir = Directory::path();
  if (dir.empty()) return {};
  Files files{dir + "/" + stem + ".pem", dir + "/" + stem + ".key"};
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -subj /CN=qeltra-test -addext 'subjectAltName=" + names + "' -keyout '" + files.key +
                              "' -out '" + files.cert + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return files;
}

// The certificate the simulator's HTTPS side serves in the tests: for 127.0.0.1, ::1 and localhost.
inline const Files &loopback() {
  static const Files files = make("loopback", "IP:127.0.0.1,IP:::1,DNS:localhost");
  return files;
}

}  // namespace testcert
