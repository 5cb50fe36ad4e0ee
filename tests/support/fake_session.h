// Opens packet-layer sessions over the fake transport and scripts the device behind it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "fake_transport.h"
#include "platform/platform.h"
#include "qeltra.h"

namespace fake {

// Loads a fake transport variant the way the library will (same file, so the same instance).
inline FakeTransport *transportState(const char *path) {
  qeltra::platform::Library *library = qeltra::platform::loadLibrary(path);
  if (library == nullptr) return nullptr;
  auto fn = reinterpret_cast<FakeTransportStateFn>(qeltra::platform::findSymbol(library, "fake_transport_state"));
  return fn != nullptr ? fn() : nullptr;  // the handle stays open for the test's life
}

// A device that opens sessions with `sessionId` and hands every other request to `other`.
inline FakeTransport::Responder device(uint16_t sessionId, FakeTransport::Responder other = nullptr) {
  return [sessionId, other](FakeTransport &t, const SentPacket &p) {
    const qeltra::PacketHeader h = p.header();
    if (h.code == qeltra::OP_OPEN_SESSION) {
      t.pushPacket(qeltra::REPLY_OK, sessionId, h.sequence);
    } else if (h.code == qeltra::OP_CLOSE_SESSION) {
      t.pushPacket(qeltra::REPLY_OK, sessionId, h.sequence);
    } else if (other) {
      other(t, p);
    }
  };
}

class FakeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = transportState(FAKE_TRANSPORT_FULL);
    ASSERT_NE(t, nullptr);
    t->reset();
  }
  void TearDown() override {
    if (session != nullptr) QELTRA_CLOSE(session);
    session = nullptr;
  }
  void *open(FakeTransport::Responder other = nullptr, uint16_t sessionId = 0x1234,
             QeltraEventCallback callback = nullptr, intptr_t context = 0) {
    t->setResponder(device(sessionId, std::move(other)));
    session = QELTRA_INIT(FAKE_TRANSPORT_FULL, "device", 4370, 0, callback, context, 0);
    return session;
  }
  // Packets sent after the open request, optionally only those with `code`.
  std::vector<SentPacket> sentAfterOpen(int code = -1) {
    std::vector<SentPacket> out;
    for (auto &p : t->sent()) {
      const auto c = p.header().code;
      if (c == qeltra::OP_OPEN_SESSION) continue;
      if (code < 0 || c == code) out.push_back(p);
    }
    return out;
  }

  FakeTransport *t = nullptr;
  void *session = nullptr;
};

}  // namespace fake
