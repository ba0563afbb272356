// Lock order: the stream's lock, then its reader's.
#include "StreamApp/LocalFileStream.h"

#include "Infra/Log.h"

#include <new>
#include <utility>

namespace Orvex {
namespace Media {

const char* const localSampleRecording = "./Samples/h264_b.dav";

// A failed open leaves m_reader null, which the other methods check for; start() then tries the
// open again.
CLocalFileStream::CLocalFileStream(const char* fileName)
    : m_reader(nullptr), m_kept(nullptr), m_fileName(fileName ? fileName : "") {
  m_reader = StreamApp::CQZAVReader::open(m_fileName.c_str());
}

// Passing false also closes a file kept from an earlier stop(), so no handle outlives the stream.
CLocalFileStream::~CLocalFileStream() { closeReader(false); }

Infra::CBuildVersion CLocalFileStream::getVersion() {
  return Infra::CBuildVersion("Local.MediaFileStream", 1, 0, 0, "$Rev: 0 $", "Jul 24 2015");
}

// The reader is taken out under the lock but stopped outside it: stopping waits for a frame being
// delivered, and that delivery may call back into this stream.
void CLocalFileStream::closeReader(bool keepFile) {
  StreamApp::CQZAVReader* reader;
  std::FILE* kept = nullptr;
  {
    Infra::CMutexGuard guard(m_lock);
    reader = m_reader;
    m_reader = nullptr;
    if (!keepFile) std::swap(kept, m_kept);
  }
  if (kept) std::fclose(kept);
  if (!reader) return;
  reader->stop();
  // The file has to be taken from the reader before Close(), after which the reader must not be
  // touched.
  std::FILE* file = keepFile ? reader->releaseFile() : nullptr;
  reader->Close(); // the framework deletes it
  if (!file) return;
  Infra::CMutexGuard guard(m_lock);
  // The lock was free while the reader stopped, so another call may have stored a file meanwhile.
  // One is held at most, and the surplus one is closed.
  if (m_kept) {
    std::fclose(file);
  } else {
    m_kept = file;
  }
}

// Called by the reader for each frame; passes the packet to the receivers attached in m_table,
// without taking m_lock.
void CLocalFileStream::onFrame(StreamSvr::CMediaFrame& frame) {
  Memory::CPacket packet = frame.getStreamFrame();
  m_table.emit(packet);
}

bool CLocalFileStream::start(const FrameProc& proc) {
  if (proc.empty()) {
    Infra::logError("%s %d invalid proc!\n", __FILE__, __LINE__);
    return false;
  }
  // Attached before the reader runs, so that the first frame already finds its receiver.
  if (m_table.attach(proc) < 0) {
    Infra::logError("%s %d attach failed!\n", __FILE__, __LINE__);
    return false;
  }
  Infra::CMutexGuard guard(m_lock);
  if (!m_reader) {
    // The file of the last reader when there is one, as opening it again would give it.
    m_reader = m_kept ? StreamApp::CQZAVReader::adopt(m_kept) : StreamApp::CQZAVReader::open(m_fileName.c_str());
    // The file now belongs to the reader. Clearing the pointer keeps closeReader() from closing it
    // a second time.
    m_kept = nullptr;
    if (!m_reader) {
      Infra::logError("%s %d start reader failed!\n", __FILE__, __LINE__);
      return false;
    }
  }
  m_reader->setPlayMode(StreamApp::CQZAVReader::playModeOnce);
  if (!m_reader->start(StreamApp::CQZAVReader::FrameProc(&CLocalFileStream::onFrame, this))) {
    Infra::logError("%s %d start reader failed!\n", __FILE__, __LINE__);
    return false;
  }
  return true;
}

// Keeps the file open in m_kept, from which the next start() makes its reader.
bool CLocalFileStream::stop(const FrameProc& proc) {
  m_table.detach(proc);
  closeReader(true);
  return true;
}

bool CLocalFileStream::pause() {
  Infra::CMutexGuard guard(m_lock);
  return m_reader && m_reader->pause();
}

bool CLocalFileStream::play() {
  Infra::CMutexGuard guard(m_lock);
  return m_reader && m_reader->resume();
}

bool CLocalFileStream::setSpeed(float speed) {
  Infra::CMutexGuard guard(m_lock);
  return m_reader && m_reader->SetFrameRate(speed);
}

// Just the two ends of the recording can be reached: offset 0 with whence 0 for the start or 2 for
// the end, the usual values of SEEK_SET and SEEK_END. Other requests return false and leave the
// position alone.
bool CLocalFileStream::seek(int64_t offset, int whence) {
  Infra::CMutexGuard guard(m_lock);
  if (!m_reader || offset != 0) return false;
  if (whence == 0) {
    m_reader->setCurrentTime(m_reader->getStartTime());
    return true;
  }
  if (whence == 2) {
    m_reader->setCurrentTime(m_reader->getEndTime());
    return true;
  }
  return false;
}

bool CLocalFileStream::seekByTime(const Infra::CTime&) { return false; }

bool CLocalFileStream::stepFrame(int, int) { return true; }

bool CLocalFileStream::getCurrentTime(Infra::CTime& time) {
  Infra::CMutexGuard guard(m_lock);
  if (!m_reader) return false;
  time = m_reader->getCurrentTime();
  return true;
}

bool CLocalFileStream::getSpeed(float& speed) {
  Infra::CMutexGuard guard(m_lock);
  if (!m_reader) return false;
  speed = m_reader->getSpeed();
  return true;
}

bool CLocalFileStream::getPacketType(int& type) {
  type = 0;
  return true;
}

// Takes the registration back when the static factory is destroyed at exit.
CLocalFileStreamFactory::~CLocalFileStreamFactory() { unregisterFactory(Stream::IStreamSource::interfaceName()); }

// Both arguments are ignored and the sample recording is played; the overload below opens the file
// it is given. Either returns null when memory runs out.
Stream::IStreamSource* CLocalFileStreamFactory::create(const Json::Value&, const char*) {
  return new (std::nothrow) CLocalFileStream(localSampleRecording);
}

Stream::IStreamSource* CLocalFileStreamFactory::create(const Infra::flex_string<char>& fileName, const char*) {
  return new (std::nothrow) CLocalFileStream(fileName.c_str());
}

namespace {
// Built on first use, so registration does not depend on the order in which static objects are set
// up. Registering and unregistering reach the same object.
CLocalFileStreamFactory& factoryInstance() {
  static CLocalFileStreamFactory factory;
  return factory;
}
} // namespace

void registerLocalFileStreamFactory() { factoryInstance().registerFactory(Stream::IStreamSource::interfaceName()); }

void unregisterLocalFileStreamFactory() {
  factoryInstance().unregisterFactory(Stream::IStreamSource::interfaceName());
}

} // namespace Media
} // namespace Orvex
