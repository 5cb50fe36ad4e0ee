// Every fixed wait of the packet protocol, in milliseconds, each with what it is for, and the
// millisecond arithmetic they are used with. The time-outs a caller passes are the caller's own; the
// waits here are the ones the protocol sets itself.
#pragma once

#include <cstdint>

namespace qeltra {

// ---- the receive thread ----
inline constexpr int32_t RECEIVE_READ_MS = 1000;        // every transport read of a packet cycle
inline constexpr int32_t RECEIVE_ENABLE_POLL_MS = 200;  // a paused thread looks for the stop this often
inline constexpr int32_t MODEM_PROBE_READ_MS = 1000;    // every modem read while the probe "AT" is answered
inline constexpr int32_t MODEM_DIAL_MS = 30000;         // every modem read while the number is dialled, and
                                                        // the wait for the dial's answer
inline constexpr int32_t MODEM_NO_READ_PAUSE_MS = 10;   // modem mode without a modem read entry point: the
                                                        // pause between looks at the events

// ---- the exchange and QELTRA_SENDCMD ----
inline constexpr int32_t IDLE_WAIT_EXTRA_MS = 5000;     // beyond a request's time-out: how long a pause waits
                                                        // for the thread to leave its read before it
                                                        // starts a fresh thread
inline constexpr int32_t RETRY_PAUSE_MS = 200;          // after a REPLY_RETRY, before the next attempt
inline constexpr int32_t COMMAND_RETRY_PAUSE_MS = 100;  // after every failed try of QELTRA_SENDCMD, the last too

// ---- opening and closing ----
inline constexpr int32_t OPEN_TIMEOUT_MS = 2000;        // OP_OPEN_SESSION
inline constexpr int32_t MODEM_OPEN_TIMEOUT_MS = 9000;  // OP_OPEN_SESSION once a modem has connected
inline constexpr int32_t AUTH_TIMEOUT_MS = 2000;        // OP_AUTH, the authentication answer
inline constexpr int32_t CLOSE_TIMEOUT_MS = 10;         // OP_CLOSE_SESSION: one short attempt
inline constexpr int32_t CLOSE_IDLE_WAIT_MS = 6000;     // at close, for the thread to leave its read
inline constexpr int32_t MODEM_COMMAND_MS = 3000;       // the answer to a modem command other than the dial

// ---- the chunked download ----
inline constexpr int32_t CHUNK_READ_SHARE = 3;          // every chunk read waits the request's time-out / 3
inline constexpr int32_t DRAIN_READ_MS = 100;           // the drain after a failed attempt or a direct chunk
                                                        // that is not taken: reads until one stays silent
inline constexpr int32_t CAPACITY_DRAIN_READ_MS = 200;  // the drain after a total beyond the capacity
inline constexpr int32_t DIRECT_DRAIN_PAUSE_MS = 1;     // between the reads of the direct chunk's drain
inline constexpr uint32_t DRAIN_MAX_MS = 3000;          // no drain lasts longer, whatever keeps arriving

// ---- waits fitted to the link's pace (never longer than the fixed waits they stand in for) ----
// A chunk stream that has brought chunks has stopped once no packet of it came for this many times
// the largest gap between two packets of a stream seen on the session, but never less than the
// floor; the first chunk after the announcement is waited for with the full chunk wait.
inline constexpr int32_t QUIET_GAP_FACTOR = 4;
inline constexpr int32_t QUIET_FLOOR_MS = 3;
// Once the stream's last chunk index has come, only a chunk overtaken on the way can still follow:
// the stream has stopped after 2 times the largest gap, at least 1 ms (the reordering window).
inline constexpr int32_t REORDER_GAP_FACTOR = 2;
inline constexpr int32_t REORDER_FLOOR_MS = 1;
// Once the session has seen a block request answered, the first send of the next block request
// is repeated (the identical packet) when no answer came in this many times the longest answer
// seen, but never sooner than the floor; the repeats wait the full block time-out.
inline constexpr int32_t ANSWER_FACTOR = 4;
inline constexpr int32_t ANSWER_FLOOR_MS = 25;

// ---- the buffered read ----
inline constexpr int32_t BLOCK_TIMEOUT_MS = 32000;      // every block's download, whatever the caller passed
                                                        // (each session starts with this `blockTimeout`)
inline constexpr int32_t SILENT_BLOCK_WAITS = 2;        // a buffered read ends with its failure result once
                                                        // the device let this many block waits in a row pass
                                                        // without sending anything (see SilentRun)
inline constexpr int32_t PREPARE_EXTRA_MS = 4;          // OP_BUFFER_PREPARE waits the caller's time-out + this
inline constexpr int32_t READ_DB_TIMEOUT_MS = 1000;     // QELTRA_READDB's time-out for the buffered read

// ---- the chunked upload ----
inline constexpr int32_t UPLOAD_TIMEOUT_RAISE_MS = 500;     // added to the pace after a chunk attempt timed out
inline constexpr int32_t UPLOAD_TIMEOUT_GIVE_UP_MS = 5000;  // a pace this slow with no answer ends the upload
inline constexpr int32_t UPLOAD_TIMEOUT_FLOOR_MS = 150;     // the pace never falls below this
inline constexpr int32_t UPLOAD_PACE_EXTRA_MS = 300;        // the new pace: (time per chunk + pace + this) / 2
inline constexpr int32_t UPLOAD_COMMAND_FACTOR = 4;         // the command after an upload waits 4 × the time-out
inline constexpr int32_t UPLOAD_RELEASE_TIMEOUT_MS = 1000;  // OP_BULK_RELEASE after the command

// Saturating millisecond sum of time-outs of 0 or more, so time-out arithmetic never overflows.
inline int32_t addTimeout(int32_t a, int32_t b) {
  const int64_t s = static_cast<int64_t>(a) + b;
  return s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
}

// Saturating millisecond product of a time-out and a factor, both 0 or more.
inline int32_t scaleTimeout(int32_t t, int32_t factor) {
  const int64_t p = static_cast<int64_t>(t) * factor;
  return p > INT32_MAX ? INT32_MAX : static_cast<int32_t>(p);
}

// A caller's time-out as the layer below takes it: a negative one counts as 0. Applied once, where a
// time-out enters the library through an exported function.
inline int32_t clampTimeout(int32_t t) { return t < 0 ? 0 : t; }

// How long a pause before a send that waits `timeout` for its answer waits for the thread to leave
// its read.
inline int32_t idleWaitFor(int32_t timeout) { return addTimeout(timeout, IDLE_WAIT_EXTRA_MS); }

}  // namespace qeltra
