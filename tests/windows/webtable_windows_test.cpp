// webtable.dll over WinHTTP against the Linux simulator's web sides (ports in QELTRA_SIM_HTTP_PORT
// and QELTRA_SIM_HTTPS_PORT, see with_simulator.py): Connect and every request over HTTP, the
// credentials checked, arguments byte for byte, and the simulator's self-signed certificate
// refused over HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qeltra.h"
#include "qeltra_webtable.h"
#include "webtable/web_connection.h"

namespace {

std::string simulatorPort(const char *variable) {
  const char *value = std::getenv(variable);
  return value != nullptr ? value : "";
}

class WebTableOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(httpPort.empty()) << "QELTRA_SIM_HTTP_PORT is not set: run through with_simulator.py";
    ASSERT_FALSE(httpsPort.empty()) << "QELTRA_SIM_HTTPS_PORT is not set: run with --https";
  }
  std::string connection(const char *protocol, const std::string &port, const char *password = "admin") const {
    return std::string("protocol=") + protocol + ",ipaddress=127.0.0.1,port=" + port + ",name=admin,passwd=" +
           password;
  }
  const std::string httpPort = simulatorPort("QELTRA_SIM_HTTP_PORT");
  const std::string httpsPort = simulatorPort("QELTRA_SIM_HTTPS_PORT");
  const std::string httpUrl = "http://127.0.0.1:" + httpPort + "/data/";
};

TEST_F(WebTableOnWindows, EveryRequestOverHttp) {
  void *handle = Connect(connection("HTTP", httpPort).c_str());
  ASSERT_NE(handle, nullptr);
  const std::string odd = "a&b=c/d%41+e f\xc3\xa9\xff%u0041";
  const std::string plain = odd.substr(2);  // "&" is no use in a filter
  const std::string records = "pin=71\tname=" + odd + "\r\npin=72\tname=x%2B&y\r\n";
  EXPECT_EQ(DataAppend(handle, "user", records.c_str(), nullptr), 2);
  EXPECT_EQ(DataCount(handle, "user", "pin=71", nullptr), 1);
  char buffer[4097];
  EXPECT_EQ(DataQuery(handle, buffer, 4096, "user", "name", "pin=71", nullptr), 1);
  EXPECT_EQ(std::string(buffer), "Result=1\r\nname=" + odd + "\r\n");
  EXPECT_EQ(DataUpdate(handle, "user", ("name=" + plain).c_str(), "pin=72", nullptr), 1);
  EXPECT_EQ(DataQuery(handle, buffer, 4096, "user", "pin", ("name=" + plain).c_str(), nullptr), 1);
  EXPECT_EQ(std::string(buffer), "Result=1\r\npin=72\r\n");
  EXPECT_EQ(DataDelete(handle, "user", "pin=71", nullptr), 1);
  EXPECT_EQ(DataCount(handle, "user", "pin=71", nullptr), 0);
  EXPECT_EQ(InfoUpdate(handle, "DeviceName=win"), 1);
  EXPECT_EQ(InfoQuery(handle, buffer, 4096, "DeviceName"), 1);
  EXPECT_NE(std::string(buffer).find("DeviceName=win"), std::string::npos);
  EXPECT_GE(GetRTLog(handle, buffer, 4096), 0);
  EXPECT_EQ(std::string(buffer, 7), "Result=");
  Disconnect(handle);
}

TEST_F(WebTableOnWindows, WrongCredentialsAreRefused) {
  EXPECT_EQ(Connect(connection("HTTP", httpPort, "wrong").c_str()), nullptr);
  Connection wrong = open(httpUrl, "admin", "wrong");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(dataCount(wrong.get(), "user", nullptr, nullptr), QELTRA_RESULT_HTTP_UNAUTHORIZED);
  Connection right = open(httpUrl);
  EXPECT_GE(dataCount(right.get(), "user", nullptr, nullptr), 0);
}

// The simulator's certificate is self-signed and in no Windows store: HTTPS refuses it, through
// the library and through Connect, for the address and for the name it was made for.
TEST_F(WebTableOnWindows, HttpsRefusesAnUntrustedCertificate) {
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Connection web = open(std::string("https://") + host + ":" + httpsPort + "/data/");
    ASSERT_TRUE(web);
    char buffer[256];
    EXPECT_EQ(infoQuery(web.get(), buffer, sizeof buffer, "System.GetTime"), QELTRA_RESULT_HTTP_TLS);
  }
  EXPECT_EQ(Connect(connection("HTTPS", httpsPort).c_str()), nullptr);
}

}  // namespace
