#include "sim/serial_link.h"

#include "protocol/packet.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qeltra::sim {

namespace {
constexpr int kWriteTimeoutMs = 2000;   // a client that reads nothing for this long loses bytes
constexpr int kBusWaitMs = 1000;        // a device's unasked frame waits this long for a host frame to end
// The link whose receive thread runs here, if any: its devices answer inline.
thread_local const SerialLink *receivingLink = nullptr;
}  // namespace

SerialLink::~SerialLink() { close(); }

bool SerialLink::open(const SerialOptions &options, std::string &error) {
  close();
  options_ = options;
  reader_ = serwire::FrameReader(serwire::Direction::ToDevice);
  damagedSeen_ = 0;
  handlers_.fill(nullptr);
  for (auto &station : stations_) station.reset();
  for (uint8_t id : options_.ids()) stations_[id] = std::make_unique<Station>(*this, id);
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    close();
    return false;
  }
  path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slave_ < 0 || tcgetattr(slave_, &t) != 0 || !wake_.open()) {
    error = "cannot set up " + path_ + ": " + std::strerror(errno);
    close();
    return false;
  }
  cfmakeraw(&t);  // until a client sets the line up itself: no echo, no translation
  tcsetattr(slave_, TCSANOW, &t);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  modem_.reset(options_.modem);
  error.clear();
  return true;
}

void SerialLink::attach(uint8_t deviceId, PacketHandler &handler) {
  if (stations_[deviceId] != nullptr && !thread_.joinable()) handlers_[deviceId] = &handler;
}

PacketSink &SerialLink::station(uint8_t deviceId) {
  return stations_[deviceId] != nullptr ? *stations_[deviceId] : static_cast<PacketSink &>(*this);
}

void SerialLink::start(PacketHandler &handler) {
  if (master_ < 0 || thread_.joinable()) return;
  handlers_[options_.firstId()] = &handler;
  stopping_ = false;
  thread_ = std::thread([this] { receiveLoop(); });
}

void SerialLink::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(busMutex_);
    stopping_ = true;
    busChanged_.notify_all();
  }
  wake_.signal();
  thread_.join();
}

void SerialLink::close() {
  stop();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
  wake_.close();
  path_.clear();
}

ModemCounters SerialLink::modemCounters() const { return modem_.counters(); }

void SerialLink::send(const Peer &, std::span<const uint8_t> packet) { sendFrom(options_.firstId(), packet); }

void SerialLink::sendFrom(uint8_t deviceId, std::span<const uint8_t> packet) {
  if (!modem_.online()) return;  // no carrier: nothing reaches the line
  uint8_t frame[serwire::kMaxFrame];
  const int32_t size = serwire::encodeFrame(serwire::Direction::FromDevice, deviceId, packet, frame);
  if (size <= 0) return;
  if (noise_ != nullptr) noise_->spoil(std::span<uint8_t>(frame, static_cast<size_t>(size)));
  if (receivingLink == this) {
    // Given while the frame it follows is taken. When bytes of the host's next frame have come
    // already, an unasked frame (the next event, once the last one is acknowledged) waits for
    // them to end; an answer is late: the host sent before the device had answered.
    if (!reader_.pending().empty()) {
      if (packet.size() >= 2 && loadU16(packet.data()) == OP_EVENT) {
        deferred_.emplace_back(frame, frame + size);
        return;
      }
      countOverlap("a device answered while the host was sending");
    }
  } else {
    std::unique_lock lock(busMutex_);
    if (!busChanged_.wait_for(lock, std::chrono::milliseconds(kBusWaitMs), [this] { return !hostFrameOpen_ || stopping_; }))
      countOverlap("a device sent while the host was sending");
  }
  writeLine(std::span<const uint8_t>(frame, static_cast<size_t>(size)));
}

void SerialLink::countOverlap(const char *what) {
  const uint64_t count = ++overlaps_;
  if (options_.log) options_.log(std::string("serial line: overlapping frames (") + what + "), " + std::to_string(count) + " so far");
}

void SerialLink::setCapture(CaptureWriter *capture) {
  capture_ = capture;
  captureInterface_ = capture != nullptr ? capture->addInterface(kLinkTypeUser0, "serial " + path_) : -1;
}

void SerialLink::capture(bool inbound, std::span<const uint8_t> bytes) {
  if (capture_ != nullptr) capture_->writePacket(captureInterface_, inbound, bytes);
}

void SerialLink::writeLine(std::span<const uint8_t> bytes, bool captured) {
  std::lock_guard lock(writeMutex_);
  if (captured) capture(false, bytes);  // under the lock: in the order the line carries them
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  size_t done = 0;
  while (done < bytes.size() && !stopping_) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      sent_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd out{master_, POLLOUT, 0};
    poll(&out, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
}

void SerialLink::captureSent(std::span<const uint8_t> bytes) {
  std::lock_guard lock(writeMutex_);
  capture(false, bytes);
}

bool SerialLink::stoppedWithin(int ms) {
  pollfd wake{wake_.readEnd, POLLIN, 0};
  return poll(&wake, 1, ms) > 0;
}

void SerialLink::framesAfresh() {
  reader_.clear();
  noteHostFrame();
}

void SerialLink::receiveLoop() {
  receivingLink = this;
  pollfd fds[2] = {{wake_.readEnd, POLLIN, 0}, {master_, POLLIN, 0}};
  uint8_t chunk[4096];
  while (!stopping_) {
    if (poll(fds, 2, 200) <= 0) {
      sendDeferred();  // a host frame that never ended holds them no longer
      continue;
    }
    if (fds[0].revents != 0) break;
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) continue;
    received_ += static_cast<uint64_t>(n);
    for (ssize_t i = 0; i < n && !stopping_;) {
      if (!modem_.online()) {
        modem_.commandByte(chunk[i++]);
        continue;
      }
      // Online: bytes go to the frame reader; with a modem, "+++ATH\r" between them hangs up.
      ssize_t j = i;
      bool hangup = false;
      while (j < n && !hangup) {
        hangup = modem_.escapeByte(chunk[j++]);
      }
      for (ssize_t k = i; k < j;) {
        auto space = reader_.space();
        const size_t take = std::min(space.size(), static_cast<size_t>(j - k));
        std::memcpy(space.data(), chunk + k, take);
        reader_.commit(take);
        k += static_cast<ssize_t>(take);
        takeFrames();
      }
      i = j;
      if (hangup) modem_.hangUp();
    }
  }
}

void SerialLink::takeFrames() {
  uint8_t packet[serwire::kMaxPacket];
  while (const int32_t n = reader_.next(packet)) {
    const uint8_t id = reader_.lastDeviceId();
    const auto bytes = std::span<const uint8_t>(packet, static_cast<size_t>(n));
    if (capture_ != nullptr) {  // the frame as it came: the reader takes only undamaged ones
      uint8_t frame[serwire::kMaxFrame];
      const int32_t size = serwire::encodeFrame(serwire::Direction::ToDevice, id, bytes, frame);
      capture(true, std::span<const uint8_t>(frame, static_cast<size_t>(size)));
    }
    if (handlers_[id] != nullptr) handlers_[id]->receive(Peer{}, bytes, *stations_[id]);
  }
  const uint64_t damaged = reader_.counters().damaged;
  for (; damagedSeen_ < damaged; ++damagedSeen_) countOverlap("host frames interleaved");
  noteHostFrame();
  if (!reader_.partial()) sendDeferred();
}

void SerialLink::sendDeferred() {
  std::vector<std::vector<uint8_t>> frames;
  frames.swap(deferred_);
  for (const auto &frame : frames) writeLine(frame);
}

void SerialLink::noteHostFrame() {
  const bool open = reader_.partial();
  std::lock_guard lock(busMutex_);
  if (hostFrameOpen_ == open) return;
  hostFrameOpen_ = open;
  busChanged_.notify_all();
}

}  // namespace qeltra::sim
