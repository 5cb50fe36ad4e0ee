// Modem dial-up, the caller's side: the commands, the answers they wait for, the dial string check
// and the hang-up.
#include "modem.h"

#include <cstdio>
#include <cstring>

#include "session.h"

namespace qeltra {

namespace {

int32_t sendModemCommand(ProtocolSession *s, int32_t id) {
  char text[32];
  int length = 0;
  switch (id) {
    case MODEM_PROBE: length = std::snprintf(text, sizeof text, "AT\r"); break;
    case MODEM_DIAL: {
      char number[PHONE_NUMBER_SIZE];
      for (int i = 0; i < PHONE_NUMBER_SIZE; ++i) number[i] = s->modem.phoneNumber[i].load(std::memory_order_relaxed);
      number[PHONE_NUMBER_SIZE - 1] = 0;
      length = std::snprintf(text, sizeof text, "ATD%s\r", number);
      break;
    }
    case MODEM_ESCAPE: length = std::snprintf(text, sizeof text, "+++\r"); break;
    case MODEM_ESCAPE_HANGUP: length = std::snprintf(text, sizeof text, "+++ATH\r"); break;
    default: length = std::snprintf(text, sizeof text, "ATH\r"); break;
  }
  if (length <= 0 || s->transport.sendToModem == nullptr) return 0;
  const int32_t timeout = id == MODEM_DIAL ? MODEM_DIAL_MS : MODEM_COMMAND_MS;
  s->modem.command.store(id, std::memory_order_release);
  s->modem.commandLength.store(length, std::memory_order_release);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The thread is paused and out of its read before the text goes out, and `replyEvent` is clear:
    // an answer that comes at once is read after the send and never cleared away, and a thread
    // in packet mode (the hang-up at close) cannot slip back into a read and keep `readIdle` clear.
    {
      ReceivePause pause(s, idleWaitFor(timeout));
      s->modem.sends.fetch_add(1, std::memory_order_relaxed);
      s->transport.sendToModem(s->transport.handle, text, length);
    }  // the thread reads the answer
    if (platform::waitEvent(s->replyEvent, timeout)) {
      platform::resetEvent(s->replyEvent);
      return 1;
    }
  }
  return 0;
}

// Position just after the third line-end character (CR or LF) of the text, or 0.
int32_t modemReplyOffset(const char *text, size_t capacity) {
  if (text == nullptr) return 0;
  int ends = 0;
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (++ends == 3) return static_cast<int32_t>(i + 1);
    }
  }
  return 0;
}

bool answerStartsWith(const ProtocolSession *s, const char *word) {
  const char *text = reinterpret_cast<const char *>(s->rxPacket);
  const int32_t p = modemReplyOffset(text, MAX_PACKET);
  if (p == 0) return false;
  const size_t n = std::strlen(word);
  return static_cast<size_t>(p) + n <= static_cast<size_t>(MAX_PACKET) && std::memcmp(text + p, word, n) == 0;
}

}  // namespace

// Anything but dial characters (a CR above all, which would end the dial command and start another)
// could make the modem run commands of the caller's choosing.
bool validDialString(const char *text, size_t *length) {
  size_t n = 0;
  for (; text[n] != 0; ++n) {
    if (n + 1 >= static_cast<size_t>(PHONE_NUMBER_SIZE)) return false;
    const char c = text[n];
    if ((c >= '0' && c <= '9') || std::strchr("*#+,PTWptw!@ ", c) != nullptr) continue;
    return false;
  }
  *length = n;
  return true;
}

void setDialNumber(ProtocolSession *s, const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) s->modem.phoneNumber[i].store(text[i], std::memory_order_relaxed);
  s->modem.viaModem = true;
}

bool dialModem(ProtocolSession *s) {
  if (sendModemCommand(s, MODEM_PROBE) == 0 || !answerStartsWith(s, "OK")) return false;
  if (sendModemCommand(s, MODEM_DIAL) == 0 || !answerStartsWith(s, "CONNECT")) return false;
  for (auto &c : s->modem.phoneNumber) c.store(0, std::memory_order_release);  // packet mode from now on
  return true;
}

void hangUpModem(ProtocolSession *s) {
  if (s->modem.viaModem) sendModemCommand(s, MODEM_ESCAPE_HANGUP);
}

}  // namespace qeltra
