/*
 * Plays a recorded file as if it were a live encoder. Registering stores the settings and
 * publishes two factories; each encoder they create takes a copy of the settings and reads its
 * share of the recording into memory. start() then runs a thread that wraps one frame at a time in
 * a packet, hands it to the caller's callback and waits until the next is due. Stopping ends that
 * thread, which must happen before the frames it reads are freed.
 */
#include "Standin/LoopEncoder.h"

#include "Memory/Packet.h"
#include "StreamSvr/MediaFrame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace Orvex {
namespace Standin {

namespace {

std::mutex g_settingsLock;
LoopEncoderSettings g_settings;

// Returns a copy made under the lock, so an encoder is built from one consistent set even if
// registration replaces the settings meanwhile.
LoopEncoderSettings settings() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  return g_settings;
}

struct RawFrame {
  std::vector<uint8_t> bytes;
  uint8_t type;
  uint8_t subtype;
};

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The frames of a recording whose types pass the filter; reading stops at the first damaged frame.
std::vector<RawFrame> readRecording(const std::string& path, bool audio) {
  std::vector<RawFrame> frames;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty list, which later makes start() return false.
  if (!f) return frames;
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  size_t at = 0;
  while (at + 24 <= data.size()) {
    const uint8_t* h = data.data() + at;
    if (std::memcmp(h, "QZAV", 4) != 0) break;
    // The length at offset 12 covers the whole frame, header included, so it is also the step to
    // the next one.
    const uint32_t length = le32(h + 12);
    // The lower bound keeps the loop moving, as a length of 0 would never advance; the second test
    // drops a frame cut off by the end of the file.
    if (length < 32 || at + length > data.size()) break;
    const bool isAudio = h[4] == 0xF0;
    // Everything that is not audio, private frames included, goes to the video side.
    if (isAudio == audio) frames.push_back(RawFrame{std::vector<uint8_t>(h, h + length), h[4], h[5]});
    at += length;
  }
  return frames;
}

// A whole frame with its attribute record filled as an encoder fills it.
Memory::CPacket makePacket(const RawFrame& raw, uint64_t stamp) {
  Stream::CMediaFrame frame(static_cast<int>(raw.bytes.size()));
  if (!frame.valid()) return Memory::CPacket();
  std::memcpy(frame.getBuffer(), raw.bytes.data(), raw.bytes.size());
  uint8_t* ext = frame.getExtBuffer();
  char kind = 'V';
  char type = 0;
  switch (raw.type) {
  case 0xFD: type = 'I'; break;
  case 0xFC: type = 'P'; break;
  case 0xFE: type = 'B'; break;
  case 0xFB: type = 'J'; break;
  case 0xF0: kind = 'A'; type = 'A'; break;
  case 0xF1:
    kind = 'X';
    type = raw.subtype == 6 ? 'W' : raw.subtype == 0 ? 'M' : 'G';
    break;
  // Unknown types travel as video P frames.
  default: type = 'P'; break;
  }
  if (kind == 'A') frame.setType('A');
  ext[Stream::CMediaFrame::offMediaKind] = static_cast<uint8_t>(kind);
  if (kind != 'A') ext[Stream::CMediaFrame::offVideoFrameType] = static_cast<uint8_t>(type);
  // The packet carries the complete frame, so it is both the first and the last piece.
  ext[Stream::CMediaFrame::offFirstPiece] = 1;
  ext[Stream::CMediaFrame::offLastPiece] = 1;
  const uint32_t total = static_cast<uint32_t>(raw.bytes.size());
  // memcpy, since the offset in the record need not be aligned for a 32-bit write.
  std::memcpy(ext + Stream::CMediaFrame::offTotalFrameSize, &total, sizeof total);
  frame.setStamp(stamp, 0);
  return frame;
}

// One paced loop over a recording's frames, delivering through deliver(packet). Frame n is due
// n intervals after the first, whatever delivering took, so the rate and the stamps keep to the
// clock; a loop held up for more than a second starts its schedule again instead of rushing.
class CLoop {
public:
  // The thread keeps the frames pointer, so the vector must stay alive and unchanged until the
  // loop has stopped. Returns false if a loop is already running or there is nothing to play.
  template <class Deliver>
  bool start(const std::vector<RawFrame>* frames, int intervalMs, std::shared_ptr<LoopClock> clock,
             Deliver deliver) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_thread.joinable() || frames->empty()) return false;
    m_stop = false;
    m_thread = std::thread([this, frames, intervalMs, clock, deliver] {
      typedef std::chrono::steady_clock Steady;
      const auto now = [&clock] { return clock ? clock->now() : Steady::now(); };
      const Steady::duration interval = std::chrono::milliseconds(intervalMs);
      const Steady::time_point first = now();
      Steady::time_point due = first;
      size_t i = 0;
      // Held while m_stop is tested and during the timed wait, and released around calls to
      // outside code.
      std::unique_lock<std::mutex> wait(m_waitLock);
      while (!m_stop) {
        // exchange clears the request as it reads it, so several requests before one frame cause
        // one jump. Without a key frame in the recording the position stays.
        if (m_keyWanted.exchange(false)) {
          // Jump to the next key frame of the loop.
          for (size_t k = 0; k < frames->size(); ++k) {
            // k starts at 0, so a key frame that is next anyway is used without skipping.
            const size_t j = (i + k) % frames->size();
            if ((*frames)[j].type == 0xFD) {
              i = j;
              break;
            }
          }
        }
        // Taken from the schedule, not from the actual time: at 40 ms the fourth frame is stamped
        // 120 even if it goes out late.
        const uint64_t stamp =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(due - first).count());
        Memory::CPacket p = makePacket((*frames)[i], stamp);
        i = (i + 1) % frames->size();
        // The callback may call stop(), which takes m_waitLock; holding it here would deadlock.
        wait.unlock();
        deliver(p);
        wait.lock();
        due += interval;
        const Steady::time_point late = now();
        // With a 40 ms interval, a first delivery lasting 1500 ms leaves due at 40, 1460 ms
        // behind, so due becomes 1500 and the stamps jump with it.
        if (late - due > std::chrono::seconds(1)) due = late;
        if (clock) {
          // stop() can set its flag during this sleep but cannot cut it short; the loop sees it
          // when sleepUntil returns.
          wait.unlock();
          clock->sleepUntil(due);
          wait.lock();
        } else {
          // The predicate ends the wait early on a stop and ignores spurious wake-ups.
          m_cv.wait_until(wait, due, [this] { return m_stop.load(); });
        }
      }
    });
    return true;
  }
  bool stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_thread.joinable()) return false;
    {
      // Setting the flag under the wait lock keeps it from falling between the loop's test and its
      // wait, where the notification would be lost.
      std::lock_guard<std::mutex> w(m_waitLock);
      m_stop = true;
    }
    m_cv.notify_all();
    // A thread cannot join itself, so a stop from inside the callback detaches it.
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
    return true;
  }
  // Only leaves a request, which the loop takes up before its next frame; one made before start()
  // applies to the first frame.
  void wantKey() { m_keyWanted = true; }
  ~CLoop() { stop(); }

private:
  std::mutex m_lock;
  std::mutex m_waitLock;
  std::condition_variable m_cv;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_keyWanted{false};
};

class CLoopVideoEncoder : public Media::IDevVideoEncoder {
public:
  explicit CLoopVideoEncoder(const LoopEncoderSettings& s) : m_interval(s.intervalMs), m_clock(s.clock) {
    m_frames = readRecording(s.recording, false);
  }
  // The loop must end first, because its thread reads m_frames. The object deletes itself, so it
  // has to come from new.
  void destroy() override {
    m_loop.stop();
    delete this;
  }
  Infra::CBuildVersion getVersion() override {
    return Infra::CBuildVersion("LoopVideoEncoder", 1, 0, 0, "$Rev: 0 $", "Jan 1 2026");
  }
  bool start(const Media::VideoEncProc& proc) override {
    if (proc.empty()) return false;
    // The captured proc is const inside the lambda, so each delivery calls a local copy.
    return m_loop.start(&m_frames, m_interval, m_clock,
                        [proc](Memory::CPacket& p) { Media::VideoEncProc f = proc; f(p); });
  }
  // The argument is not compared with the running callback; the loop stops whichever is passed.
  bool stop(const Media::VideoEncProc&) override { return m_loop.stop(); }
  int setIFrame() override {
    m_loop.wantKey();
    return 1;
  }

private:
  std::vector<RawFrame> m_frames;
  int m_interval;
  std::shared_ptr<LoopClock> m_clock;
  // Declared last and so destroyed first: its destructor stops the thread while the frames still
  // exist.
  CLoop m_loop;
};

class CLoopAudioEncoder : public Media::IDevAudioEncoder {
public:
  CLoopAudioEncoder(const LoopEncoderSettings& s, int input)
      : m_interval(s.intervalMs), m_clock(s.clock), m_input(input) {
    m_frames = readRecording(s.recording, true);
  }
  void destroy() override {
    m_loop.stop();
    delete this;
  }
  Infra::CBuildVersion getVersion() override {
    return Infra::CBuildVersion("LoopAudioEncoder", 1, 0, 0, "$Rev: 0 $", "Jan 1 2026");
  }
  bool start(const Media::AudioEncProc& proc) override {
    if (proc.empty()) return false;
    // A local copy lets the callback capture the number itself rather than this.
    const int input = m_input;
    return m_loop.start(&m_frames, m_interval, m_clock,
                        [proc, input](Memory::CPacket& p) { Media::AudioEncProc f = proc; f(input, p); });
  }
  bool stop(const Media::AudioEncProc&) override { return m_loop.stop(); }

private:
  std::vector<RawFrame> m_frames;
  int m_interval;
  std::shared_ptr<LoopClock> m_clock;
  int m_input;
  CLoop m_loop;
};

class CVideoFactory : public Media::IDevVideoEnc::IFactory {
public:
  const char* getClassID() override { return "Local"; }
  Media::IDevVideoEnc* create(int channel, int, int streamType) override {
    const LoopEncoderSettings s = settings();
    if (channel < 0 || channel >= s.channels || streamType < 0 || streamType >= s.streamTypes) return nullptr;
    return new CLoopVideoEncoder(s);
  }
};

class CAudioFactory : public Media::IDevAudioEnc::IFactory {
public:
  const char* getClassID() override { return "Local"; }
  Media::IDevAudioEnc* create(int channel, int streamType) override {
    const LoopEncoderSettings s = settings();
    // The second audio input of a channel is asked for as the next channel number.
    if (!s.audio || channel < 0 || channel > s.channels || streamType < 0 || streamType >= s.streamTypes)
      return nullptr;
    return new CLoopAudioEncoder(s, 0);
  }
};

CVideoFactory g_video;
CAudioFactory g_audio;

} // namespace

void registerLoopEncoders(const LoopEncoderSettings& s) {
  {
    // Stored before the factories are registered, so a create() that follows at once finds the new
    // settings. Encoders that already exist keep their own copy.
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_settings = s;
  }
  g_video.registerFactory(Media::IDevVideoEnc::interfaceName());
  g_audio.registerFactory(Media::IDevAudioEnc::interfaceName());
}

void unregisterLoopEncoders() {
  g_video.unregisterFactory(Media::IDevVideoEnc::interfaceName());
  g_audio.unregisterFactory(Media::IDevAudioEnc::interfaceName());
}

// Reads the whole file on each call.
bool recordingHasAudio(const std::string& recording) { return !readRecording(recording, true).empty(); }

} // namespace Standin
} // namespace Orvex
