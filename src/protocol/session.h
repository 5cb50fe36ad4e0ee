// The protocol session record and the internal routines shared by the packet layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "modem.h"
#include "packet.h"
#include "platform/call_gate.h"
#include "platform/platform.h"
#include "qeltra.h"
#include "transport.h"
#include "waits.h"

namespace qeltra {

// `awaitedSequence` when no exchange waits for a reply.
inline constexpr int32_t NO_AWAITED_REPLY = -1;

// What the session has seen of the device's pace in chunked downloads, for the waits fitted to it
// (waits.h): the largest gap between two packets of one chunk stream, and the longest a block
// request waited for its answer. Caller's thread only.
struct LinkPace {
  int64_t largestGapUs = 0;
  bool spaced = false;    // a gap was measured: until then no spacing is known
  int64_t longestAnswerUs = 0;
  bool answered = false;  // a block request was answered
  bool stalled = false;   // the latest chunk phase ended in a silence of the full chunk wait
};

// One session: one loaded transport library, one receive thread, four manual-reset events.
//
// Coordination between the caller's thread and the receive thread:
//  - `receiveEnable`, `replyEvent`, `readIdle` and `stopEvent` are the four manual-reset events.
//  - `gate` closes the window in which the caller pauses the thread, sends and re-enables it:
//    the thread takes the gate before each read to re-check `receiveEnable`, and again after each
//    read before it looks at or hands over what it read. The caller holds it for the life of a
//    ReceivePause, from the pause to the setting of `receiveEnable`, so nothing is read or handed
//    over in between that the caller did not allow. The gate is never held while the event
//    callback runs.
//  - `awaitedSequence` (under the gate) names the request whose reply an exchange waits for. The
//    thread hands a reply over only when its sequence word equals it, and clears it when it does;
//    every other packet that is not an event is dropped and the thread reads on, so a duplicated
//    or stray reply never pauses it and never stands in for the answer.
//  - `rxPacket` belongs to the receive thread while it reads; it belongs to the caller from the
//    moment `replyEvent` is set (the thread has cleared `receiveEnable`) until the caller sets
//    `receiveEnable` again: at the end of its exchange (AfterReply::Resume) or, after exchanges
//    with AfterReply::StayPaused, when its ResumeReadingOnExit leaves scope. In that span the
//    caller may also read the transport itself (the chunks of a download). The events give that
//    hand-over its happens-before.
struct ProtocolSession {
  Transport transport;  // written while opening and releasing only
  platform::Thread *receiveThread = nullptr;  // written by the caller's side only
  platform::Event *replyEvent = nullptr;
  platform::Event *receiveEnable = nullptr;
  platform::Event *readIdle = nullptr;
  platform::Event *stopEvent = nullptr;
  QeltraEventCallback eventCallback = nullptr;
  std::atomic<uint16_t> sessionId{0};
  std::atomic<uint16_t> nextSequence{0};
  std::atomic<int32_t> replyLength{0};
  int32_t uploadTimeout = 0;   // caller's thread only
  int32_t readBlockSize = 0;   // caller's thread only
  int32_t blockTimeout = BLOCK_TIMEOUT_MS;  // caller's thread only: what every block's download waits
  LinkPace pace;                            // caller's thread only
  alignas(8) uint8_t rxPacket[MAX_PACKET] = {};
  intptr_t eventContext = 0;
  ModemState modem;  // the dial-up of a modem session (modem.h)

  // ---- the hand-over gate and the receive thread's generations ----
  platform::Mutex *gate = nullptr;
  int32_t awaitedSequence = NO_AWAITED_REPLY;  // under the gate
  // Generation of the current receive thread; a thread whose generation is no longer current
  // was given up by a restart and ends at its next look at the gate without reading again.
  std::atomic<uint32_t> threadGeneration{0};
  std::vector<platform::Thread *> abandonedThreads;  // given-up threads, joined at teardown
  // Sequence word of the last event delivered on this session; -1 = none yet.
  int32_t lastEventSequence = -1;  // receive thread only
  // Set when QELTRA_CLOSE runs on the receive thread (from the event callback): the thread
  // finishes the release after the callback has returned.
  std::atomic<bool> releaseOnReturn{false};

  // ---- the callers of the exported functions ----
  // `calls` serialises the exported calls that use the session (a SessionCall each), so threads
  // sharing a session each get their own replies. Only callers' threads enter it: the receive thread
  // never does, so it is never held while the event callback runs. It closes when QELTRA_CLOSE
  // begins: no call is admitted any more.
  platform::CallGate calls;
  std::atomic<bool> cancel{false};   // the call in flight ends at its next wait, with STATUS_LINK_FAILED
};

// One exported call on a session, for its scope. It is admitted unless the session is closing or the
// call comes from the session's own event callback (on its receive thread, which could then never
// read the reply the call would wait for); it waits for a call of another thread to end first. A
// call that an exported function makes on the session it already holds passes straight through.
class SessionCall {
 public:
  explicit SessionCall(ProtocolSession *session);
  ~SessionCall();
  SessionCall(const SessionCall &) = delete;
  SessionCall &operator=(const SessionCall &) = delete;
  bool admitted() const { return admitted_; }

 private:
  ProtocolSession *session_;
  ProtocolSession *outer_ = nullptr;  // the session this thread held before
  bool counted_ = false, holds_ = false, admitted_ = false;
};

// Marks the receive thread as running the session's event callback, for its scope.
class CallbackScope {
 public:
  explicit CallbackScope(const ProtocolSession *session);
  ~CallbackScope();
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;

 private:
  const ProtocolSession *outer_;
};

// True on the receive thread while it runs this session's event callback.
bool inOwnCallback(const ProtocolSession *session);

// True once QELTRA_CLOSE has asked the call in flight to end.
inline bool cancelled(const ProtocolSession *s) { return s->cancel.load(std::memory_order_acquire); }

// Makes the call in flight on the session end promptly (its reply wait and a transport read of a
// download are cut short) and returns once no caller is left inside; later calls are refused.
void endCallsInFlight(ProtocolSession *session);

// QELTRA_SENDCMD after its argument checks, for the library's own commands too (open and close).
// `timeout` is 0 or more here and below: the exported functions clamp a caller's negative one to 0.
int32_t sendCommand(ProtocolSession *session, int16_t *command, void *buffer, int32_t replyCapacity,
                    int32_t requestLength, int32_t timeout);

// What the receive thread does once an exchange has ended.
enum class AfterReply {
  Resume,      // it reads again
  StayPaused,  // after a reply was handed over it stays paused, so `rxPacket` and `replyLength` keep
               // the reply (and a chunked download reads the transport alone) until the caller lets
               // it read again, at the latest through a ResumeReadingOnExit
};

// The block waits in a row in which the device sent nothing at all, counted over one buffered
// read: every attempt of a block request whose wait ran out, and every chunk phase after an
// announcement that ended in silence without a single chunk. Any other answer (a chunk, a reply
// that is not an announcement, a REPLY_RETRY) starts the count again; an announcement alone does
// not, so a device that announces every block and then sends nothing is given up like a silent one.
struct SilentRun {
  int32_t waits = 0;
  // One more silent wait; true once the read is given up.
  bool quiet() { return ++waits >= SILENT_BLOCK_WAITS; }
  void heard() { waits = 0; }
  bool givenUp() const { return waits >= SILENT_BLOCK_WAITS; }
};

// Sends one request and waits for its reply under the attempt rules. The one routine through
// which every request of the packet layer goes. With `silence`, every attempt whose wait runs out
// counts as a silent wait and a REPLY_RETRY as an answer; the exchange makes no further attempt once
// the run is given up (status STATUS_NO_REPLY, as after its last attempt). `timeout` is 0 or more.
// With `firstWaitMs` below `timeout`, the first attempt waits only that long before the packet goes out again; a
// first attempt cut that short counts neither as a time-out nor as a silent wait.
int32_t exchange(ProtocolSession *session, int16_t *command, void *buffer, int32_t replyCapacity,
                 int32_t requestLength, int32_t timeout, AfterReply after, int32_t *timeoutCount,
                 SilentRun *silence = nullptr, int32_t firstWaitMs = -1);

// The receive thread's four events and its gate: created together (false when one could not be) and
// destroyed together, also when only some were created.
bool createReceiveEvents(ProtocolSession *session);
void destroyReceiveEvents(ProtocolSession *session);

// Starts the session's receive thread (the first one, or a fresh one in place of a thread that did
// not leave its transport read in time: that one is given up and ends without reading again).
// False when no thread could be started.
bool startReceiveThread(ProtocolSession *session);
void restartReceiveThread(ProtocolSession *session);
// Stops the current receive thread and waits for its end (without limit); threads given up earlier
// are joined by releaseSession.
void stopReceiveThread(ProtocolSession *session);

// Releases everything the session owns once its receive threads have ended, then the record. Takes
// a half-built record too: every open that fails ends here, whatever it got as far as.
void releaseSession(ProtocolSession *session);

// The caller's side of the hand-over, for one scope. Construction takes the gate and stops the
// receive thread's transport reads (cutting a pending read short where the transport can), waiting
// up to `idleWaitMs` for it to leave its read and restarting it if it does not; no reply is awaited
// from then on. Leaving the scope gives the gate back and lets the thread read again, unless
// `stayPaused()` was called: then it reads nothing until somebody lets it.
class ReceivePause {
 public:
  ReceivePause(ProtocolSession *session, int32_t idleWaitMs);
  ~ReceivePause();
  ReceivePause(const ReceivePause &) = delete;
  ReceivePause &operator=(const ReceivePause &) = delete;
  void stayPaused() { resume_ = false; }

 private:
  ProtocolSession *session_;
  bool resume_ = true;
};

// Lets the receive thread read again when the scope is left, however it is left: the end of the
// pause that exchanges made with AfterReply::StayPaused leave in place.
class ResumeReadingOnExit {
 public:
  explicit ResumeReadingOnExit(ProtocolSession *session) : session_(session) {}
  ~ResumeReadingOnExit();
  ResumeReadingOnExit(const ResumeReadingOnExit &) = delete;
  ResumeReadingOnExit &operator=(const ResumeReadingOnExit &) = delete;

 private:
  ProtocolSession *session_;
};

// Ends the wait for a reply: from now on the thread drops whatever answers the last request and,
// with AfterReply::Resume, reads again.
void stopAwaitingReply(ProtocolSession *session, AfterReply after);

}  // namespace qeltra
