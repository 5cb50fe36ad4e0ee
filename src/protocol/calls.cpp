// The callers' side of a session: one exported call at a time, none from the session's own event
// callback, and the end of a call in flight when the session is closed under it.
#include "session.h"

namespace qeltra {

namespace {
// The session whose calls this thread is inside (admitted by its gate), and the session whose event
// callback this thread runs; each null when none.
thread_local ProtocolSession *heldSession = nullptr;
thread_local const ProtocolSession *callbackSession = nullptr;
}  // namespace

SessionCall::SessionCall(ProtocolSession *s) : session_(s) {
  if (s == nullptr || callbackSession == s) return;
  if (heldSession == s) {  // an exported function calling another on the session it holds
    admitted_ = true;
    return;
  }
  counted_ = true;
  if (!s->calls.enter()) return;
  holds_ = true;
  outer_ = heldSession;
  heldSession = s;
  admitted_ = true;
}

SessionCall::~SessionCall() {
  if (holds_) heldSession = outer_;
  // The last access to the session: QELTRA_CLOSE may release it as soon as the count is 0.
  if (counted_) session_->calls.leave(holds_);
}

CallbackScope::CallbackScope(const ProtocolSession *s) : outer_(callbackSession) { callbackSession = s; }
CallbackScope::~CallbackScope() { callbackSession = outer_; }

bool inOwnCallback(const ProtocolSession *s) { return callbackSession == s; }

void endCallsInFlight(ProtocolSession *s) {
  s->calls.close();
  if (!s->calls.occupied()) return;
  s->cancel.store(true, std::memory_order_release);
  // The wake-up is repeated: a terminal read may be used up by the receive thread's own read.
  s->calls.waitEmpty([s](uint32_t round) {
    if (round % 50 == 0) {
      platform::setEvent(s->replyEvent);  // an exchange waiting for its reply looks at `cancel`
      cutReadShort(s->transport);         // a download reading its chunks stops reading
    }
  });
  s->cancel.store(false, std::memory_order_release);
}

}  // namespace qeltra
