// The "Local.MediaFileStream" component: a recording on the local disk played through one
// CQZAVReader, every frame handed to the attached delegates. Its factory makes a stream for a
// named file, and for a request by channel and time the sample recording "./Samples/h264_b.dav".
#ifndef ORVEX_MEDIA_LOCALFILESTREAM_H
#define ORVEX_MEDIA_LOCALFILESTREAM_H

#include <cstdio>
#include <string>

#include "Infra/Mutex.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/CallbackTable.h"
#include "StreamApp/QZAVReader.h"

namespace Orvex {
namespace Media {

class CLocalFileStream : public Stream::IStreamSource {
public:
  static const char* className() { return "Local.MediaFileStream"; }

  // The stream is made even when the file cannot be opened; it then has no reader.
  explicit CLocalFileStream(const char* fileName);
  ~CLocalFileStream() override;

  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override;

  bool start(const FrameProc& proc) override;
  bool stop(const FrameProc& proc) override;
  bool pause() override;
  bool play() override;
  bool setSpeed(float speed) override;
  bool seek(int64_t offset, int whence) override;
  bool seekByTime(const Infra::CTime& time) override;
  bool stepFrame(int count, int direction) override;
  bool getCurrentTime(Infra::CTime& time) override;
  bool getSpeed(float& speed) override;
  bool getPacketType(int& type) override;

  const std::string& fileName() const { return m_fileName; }

private:
  void onFrame(StreamSvr::CMediaFrame& frame);
  // keepFile: the file stays open for the next start.
  void closeReader(bool keepFile);

  StreamApp::CCallbackTable m_table;
  StreamApp::CQZAVReader* m_reader; // guarded by m_lock
  // The file of a stopped reader, kept for the next start: a start never needs a descriptor the
  // stream once had, so a PLAY after DESCRIBE cannot fail for want of one. Guarded by m_lock.
  std::FILE* m_kept;
  Infra::CMutex m_lock;
  std::string m_fileName;
};

class CLocalFileStreamFactory : public Stream::IStreamSource::IFactory {
public:
  ~CLocalFileStreamFactory() override;
  const char* getClassID() override { return CLocalFileStream::className(); }
  // The request's values are not read: this build plays the sample recording for every request.
  Stream::IStreamSource* create(const Json::Value& request, const char* maker) override;
  Stream::IStreamSource* create(const Infra::flex_string<char>& fileName, const char* maker) override;
};

// The sample recording played for a request by channel and time (relative to the working folder).
extern const char* const localSampleRecording;

// The program's start-up and exit.
void registerLocalFileStreamFactory();
void unregisterLocalFileStreamFactory();

} // namespace Media
} // namespace Orvex

#endif
