// The dial-up of a modem session, the caller's side: the modem commands and their answers, the dial
// string check and the hang-up. The receive thread reads the answers (its modem cycle, receive.cpp)
// into `rxPacket` and hands them over through the session's events as it does replies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qeltra {

struct ProtocolSession;

inline constexpr int32_t PHONE_NUMBER_SIZE = 20;

// The modem's part of a session record.
struct ModemState {
  // The number being dialled; while its first character is set the receive thread reads modem
  // answers instead of packets. Cleared once the modem has connected: packet mode from then on.
  std::atomic<char> phoneNumber[PHONE_NUMBER_SIZE] = {};
  bool viaModem = false;  // written while opening only
  std::atomic<int32_t> commandLength{0};  // length of the command text last sent
  std::atomic<int32_t> command{0};        // id of the command last sent (MODEM_PROBE, ...)
  // Modem commands sent so far, counted under the gate: an answer read in a read that began before
  // the latest command went out belongs to an earlier one and is not handed over.
  std::atomic<uint32_t> sends{0};
  // The last modem answer handed over ended with a CR: an LF opening the next one is that CR's.
  bool answerEndsInCr = false;  // under the gate
};

// The dial string goes into "ATD%s\r" as it stands: only digits, the dial modifiers and blanks pass,
// at most PHONE_NUMBER_SIZE - 1 in all. On success `*length` is the string's length.
bool validDialString(const char *text, size_t *length);

// Keeps the number to dial and marks the session as one that dials.
void setDialNumber(ProtocolSession *session, const char *text, size_t length);

// Probes the modem ("AT", answered "OK") and dials ("ATD...", answered "CONNECT"); on success the
// session is in packet mode. The receive thread must be running.
bool dialModem(ProtocolSession *session);

// Leaves data mode and hangs up ("+++ATH"), for a session that dialled.
void hangUpModem(ProtocolSession *session);

}  // namespace qeltra
