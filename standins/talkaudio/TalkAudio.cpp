/*
 * Supplies talk audio from a PCM file and writes received talk audio to another, through factories
 * registered with the component system. The encoder runs a thread that cuts the source into A-law
 * frames, wraps them as QZAV frames and hands them to the callback at a steady pace; the decoder
 * device unwraps such frames, applies the volume and appends the samples to the sink. Both take a
 * copy of the shared settings when they are created, so later changes reach new objects only.
 * Registration remembers the encoder factory found before, which still answers other stream types
 * and is put back on unregistering.
 */
#include "Standin/TalkAudio.h"

#include "Component/Factory.h"
#include "Media/AudioDec.h"
#include "Media/DevEncoder.h"
#include "StreamSvr/MediaFrame.h"
#include "audiocodecs/G711.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace Orvex {
namespace Standin {

namespace {

std::mutex g_settingsLock;
TalkAudioSettings g_settings;

// Returns a copy, so callers work on it without holding the lock. The mutex is not recursive: code
// that already holds it must not call this.
TalkAudioSettings settings() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  return g_settings;
}

const int kTalkStream = 5;
const int kSampleRate = 8000;
const uint8_t kAlaw = 14, kUlaw = 22, kUlawOld = 10;

// Stores the value low byte first, whatever the host's byte order; the four bytes from at must
// already exist in b.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Packs local time into 32 bits: seconds and minutes take 6 bits each, hours and days 5, months 4,
// and the years since 2000 the top 6. The time 12:30:15 gives 12 << 12 | 30 << 6 | 15 = 51087 in
// the low 17 bits.
uint32_t packedNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return static_cast<uint32_t>(t.tm_year + 1900 - 2000) << 26 | static_cast<uint32_t>(t.tm_mon + 1) << 22 |
         static_cast<uint32_t>(t.tm_mday) << 17 | static_cast<uint32_t>(t.tm_hour) << 12 |
         static_cast<uint32_t>(t.tm_min) << 6 | static_cast<uint32_t>(t.tm_sec);
}

// Reads raw 16-bit little-endian samples without any header. A missing or unreadable file yields
// an empty vector, which the encoder plays as silence.
std::vector<int16_t> readPcm(const std::string& path) {
  std::vector<int16_t> samples;
  if (path.empty()) return samples;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return samples;
  uint8_t buf[4096];
  size_t n;
  std::vector<uint8_t> bytes;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  // An odd byte at the end is dropped: 5 bytes give 2 samples.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
  return samples;
}

// Bytes of an extension item by its tag; 0 for one whose length this reader does not know.
int itemLength(uint8_t tag) {
  switch (tag) {
  case 0x82: case 0x88: case 0x8A: case 0x8C: case 0x91: case 0x92: case 0x93: case 0x95: case 0x9A: case 0x9B:
    return 8;
  case 0x99: case 0x9C: case 0xB0: case 0xB1:
    return 0;
  default:
    return 4;
  }
}

// The talk stream: one thread per started encoder, delivering a frame per period until stopped.
class CTalkEncoder : public Media::IDevAudioEncoder {
public:
  CTalkEncoder(int channel, const TalkAudioSettings& s)
      : m_channel(channel), m_frameMs(s.frameMs > 0 ? s.frameMs : 40), m_pcm(readPcm(s.source)) {}
  void destroy() override {
    // Destroying a std::thread that is still joinable terminates the program, so the thread is
    // ended first.
    halt();
    delete this;
  }
  Infra::CBuildVersion getVersion() override {
    return Infra::CBuildVersion("TalkAudioEncoder", 1, 0, 0, "$Rev: 0 $", "Jan 1 2026");
  }
  bool start(const Media::AudioEncProc& proc) override {
    if (proc.empty()) return false;
    std::lock_guard<std::mutex> g(m_lock);
    // A second start is refused until the running thread has been stopped.
    if (m_thread.joinable()) return false;
    m_stop = false;
    m_thread = std::thread([this, proc] { run(proc); });
    return true;
  }
  // The callback argument is ignored because an encoder has just one thread; stopping when none
  // runs returns false.
  bool stop(const Media::AudioEncProc&) override { return halt(); }

private:
  bool halt() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_thread.joinable()) return false;
    {
      // Setting the flag under the wait lock keeps it from slipping in between the thread's check
      // of the flag and its sleep, where the notification would be lost and the thread would sleep
      // on until its deadline.
      std::lock_guard<std::mutex> w(m_waitLock);
      m_stop = true;
    }
    m_cv.notify_all();
    // The talk may be stopped from inside the delivery.
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
    return true;
  }

  void run(Media::AudioEncProc proc) {
    // At 8000 samples a second this is 8 per millisecond, so a 40 ms frame holds 320 one-byte
    // codes.
    const size_t perFrame = static_cast<size_t>(kSampleRate / 1000 * m_frameMs);
    size_t at = 0;
    uint32_t sequence = 0;
    // Deadlines advance from this start time by whole periods, so time spent in the callback does
    // not add up as drift; after a delay, overdue frames go out without waiting.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<uint8_t> codes(perFrame);
      for (uint8_t& c : codes) {
        // The source repeats from its beginning when it runs out, also in the middle of a frame.
        const int16_t sample = m_pcm.empty() ? 0 : m_pcm[at++ % m_pcm.size()];
        c = audiocodecs::linearToAlaw(sample);
      }
      const std::vector<uint8_t> bytes = qzavAlawFrame(codes, sequence++);
      Stream::CMediaFrame frame(static_cast<int>(bytes.size()));
      // A frame without a valid buffer is skipped, but its sequence number and its period are
      // still used up.
      if (frame.valid()) {
        std::memcpy(frame.getBuffer(), bytes.data(), bytes.size());
        frame.setType('A');
        frame.setEncodeType(kAlaw);
        uint8_t* ext = frame.getExtBuffer();
        ext[Stream::CMediaFrame::offFirstPiece] = 1;
        ext[Stream::CMediaFrame::offLastPiece] = 1;
        // The sequence has already moved on here: the first frame carries number 0 in its header
        // and, at 40 ms, the stamp 40.
        frame.setStamp(static_cast<uint64_t>(sequence) * static_cast<uint64_t>(m_frameMs), 0);
        Memory::CPacket packet = frame;
        proc(m_channel, packet);
      }
      due += std::chrono::milliseconds(m_frameMs);
      std::unique_lock<std::mutex> w(m_waitLock);
      // Returns true as soon as a stop is requested, ending the thread; a timeout returns false
      // and leads to the next frame.
      if (m_cv.wait_until(w, due, [this] { return m_stop.load(); })) return;
    }
  }

  const int m_channel;
  const int m_frameMs;
  const std::vector<int16_t> m_pcm;
  std::mutex m_lock;
  std::mutex m_waitLock;
  std::condition_variable m_cv;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

class CDecodeDevice : public Media::IAudioDecDevice {
public:
  explicit CDecodeDevice(std::string sink) : m_sink(std::move(sink)) {}
  ~CDecodeDevice() override { stop(); }
  bool start() override {
    std::lock_guard<std::mutex> g(m_lock);
    // Append mode keeps what earlier sessions wrote, and a repeated start goes on with the file
    // already open.
    if (!m_file && !m_sink.empty()) m_file = std::fopen(m_sink.c_str(), "ab");
    // With no sink configured the device still counts as started and discards what it decodes.
    m_started = m_sink.empty() || m_file;
    return m_started;
  }
  void stop() override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    m_started = false;
  }
  bool play(const uint8_t* data, int length, float volume) override {
    std::vector<int16_t> samples;
    if (!decodeQzavG711(data, length, samples)) return false;
    if (volume != 1.0f) {
      for (int16_t& s : samples) {
        // Clamped before the cast, since a float outside the int16_t range has no defined
        // conversion: 20000 at volume 2 becomes 32767, not 40000.
        const float v = s * volume;
        s = static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
      }
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_started) return false;
    if (!m_file) return true;
    std::vector<uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    // Written low byte first, the same layout readPcm expects, so a sink file can serve as a
    // source.
    for (int16_t s : samples) {
      bytes.push_back(static_cast<uint8_t>(s & 0xFF));
      bytes.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), m_file) == bytes.size();
    // Flushed after each frame so that the samples do not linger in the stdio buffer until stop.
    std::fflush(m_file);
    return ok;
  }

private:
  const std::string m_sink;
  std::mutex m_lock;
  std::FILE* m_file = nullptr;
  bool m_started = false;
};

class CDecoder : public Media::IAudioDec {
public:
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override {
    return Infra::CBuildVersion("TalkAudioDecoder", 1, 0, 0, "$Rev: 0 $", "Jan 1 2026");
  }
  Media::IAudioDecDevice* createDevice(const char*, int, const InterruptProc&) override {
    return new CDecodeDevice(settings().sink);
  }
  void releaseDevice(const char*, int, Media::IAudioDecDevice* device) override { delete device; }
};

class CDecoderFactory : public Media::IAudioDec::IFactory {
public:
  const char* getClassID() override { return "Local"; }
  Media::IAudioDec* create() override { return new CDecoder; }
};

// Answers the talk stream and hands every other request to the factory that was there before.
class CEncoderFactory : public Media::IDevAudioEnc::IFactory {
public:
  const char* getClassID() override { return "Local"; }
  Media::IDevAudioEnc* create(int channel, int streamType) override {
    // Talk requests for a channel other than 0 get null and are not passed on to the earlier
    // factory.
    if (streamType == kTalkStream) return channel == 0 ? new CTalkEncoder(channel, settings()) : nullptr;
    return m_next ? m_next->create(channel, streamType) : nullptr;
  }
  // The factory that was registered before; null when there was none or it had another type, and
  // then other stream types get null too.
  Media::IDevAudioEnc::IFactory* m_next = nullptr;
};

CDecoderFactory g_decoder;
CEncoderFactory g_encoder;
bool g_registered = false;

} // namespace

void registerTalkAudio(const TalkAudioSettings& s) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_settings = s;
  // Chains to whatever "DevAudioEnc" is registered now, also when it replaced ours since.
  Component::IClient* client = nullptr;
  Component::IFactoryUnknown* before = Component::getComponentFactory(
      Media::IDevAudioEnc::interfaceName(), Component::localClassID, Component::localServerInfo, client);
  // When ours is still the registered one, the link stays as it is. Pointing m_next at g_encoder
  // itself would make create() call itself endlessly for other stream types.
  if (before != &g_encoder) {
    g_encoder.m_next = dynamic_cast<Media::IDevAudioEnc::IFactory*>(before);
    g_encoder.registerFactory(Media::IDevAudioEnc::interfaceName());
  }
  g_decoder.registerFactory(Media::IAudioDec::interfaceName());
  g_registered = true;
}

void unregisterTalkAudio() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  if (!g_registered) return;
  g_decoder.unregisterFactory(Media::IAudioDec::interfaceName());
  // Registering the earlier factory again puts it back in our place; with none to restore, ours is
  // simply taken out.
  if (g_encoder.m_next) {
    g_encoder.m_next->registerFactory(Media::IDevAudioEnc::interfaceName());
  } else {
    g_encoder.unregisterFactory(Media::IDevAudioEnc::interfaceName());
  }
  g_encoder.m_next = nullptr;
  g_registered = false;
}

// Builds one frame: a 24-byte header, a 4-byte extension item, the codes and an 8-byte trailer
// that repeats the length. The length covers everything, so 320 codes give 24 + 4 + 320 + 8 = 356.
std::vector<uint8_t> qzavAlawFrame(const std::vector<uint8_t>& codes, uint32_t sequence) {
  const uint8_t ext[4] = {0x83, 1, kAlaw, 2};
  const uint32_t length = static_cast<uint32_t>(24 + sizeof ext + codes.size() + 8);
  std::vector<uint8_t> f(24, 0);
  std::memcpy(f.data(), "QZAV", 4);
  f[4] = 0xF0;
  put32(f, 8, sequence);
  put32(f, 12, length);
  put32(f, 16, packedNow());
  // Keeps the low 16 bits, so the value wraps: sequence 1639 gives 65560, stored as 24.
  const uint16_t millis = static_cast<uint16_t>(sequence * 40u);
  f[20] = static_cast<uint8_t>(millis);
  f[21] = static_cast<uint8_t>(millis >> 8);
  f[22] = sizeof ext;
  uint8_t sum = 0;
  // The checksum is the sum of header bytes 0 to 22 modulo 256, so those fields must be final by
  // now.
  for (int i = 0; i < 23; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f[23] = sum;
  f.insert(f.end(), ext, ext + sizeof ext);
  f.insert(f.end(), codes.begin(), codes.end());
  f.insert(f.end(), {'q', 'z', 'a', 'v'});
  f.resize(f.size() + 4);
  put32(f, f.size() - 4, length);
  return f;
}

// Unwraps one frame into 16-bit samples, replacing what the vector held. On false the vector is
// left untouched. Bytes after the frame's stated length are ignored.
bool decodeQzavG711(const uint8_t* data, int length, std::vector<int16_t>& samples) {
  if (!data || length < 32 || std::memcmp(data, "QZAV", 4) != 0 || data[4] != 0xF0) return false;
  const uint32_t total = le32(data + 12);
  const uint32_t extLength = data[22];
  // This also ensures that the body length computed below cannot go under zero.
  if (total > static_cast<uint32_t>(length) || total < 32 + extLength) return false;
  int encodeType = -1;
  for (uint32_t at = 0; at < extLength;) {
    const uint8_t* item = data + 24 + at;
    const int n = itemLength(item[0]);
    // An unknown length would leave at unchanged and the loop running forever, and an item
    // reaching past the extension must not be read. An encode type found earlier still counts.
    if (n == 0 || at + static_cast<uint32_t>(n) > extLength) break;
    if (item[0] == 0x83) encodeType = item[2];
    if (item[0] == 0x8C) encodeType = item[3];
    at += static_cast<uint32_t>(n);
  }
  // Both u-law numbers are treated alike from here on.
  if (encodeType == kUlawOld) encodeType = kUlaw;
  if (encodeType != kAlaw && encodeType != kUlaw) return false;
  const uint8_t* body = data + 24 + extLength;
  // 32 is the header plus the trailer: a 356-byte frame with a 4-byte extension leaves 320 codes,
  // each giving one sample.
  const uint32_t bodyLength = total - 32 - extLength;
  samples.resize(bodyLength);
  for (uint32_t i = 0; i < bodyLength; ++i)
    samples[i] = encodeType == kAlaw ? audiocodecs::alawToLinear(body[i]) : audiocodecs::ulawToLinear(body[i]);
  return true;
}

} // namespace Standin
} // namespace Orvex
