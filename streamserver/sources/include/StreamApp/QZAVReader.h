// Plays one local QZAV recording in real time: frame by frame, each turned into a media frame with
// its type, stamps and times and handed to one delegate, paced by the network framework's media
// receiver from the frames' stamps and the requested speed.
#ifndef ORVEX_STREAMAPP_QZAVREADER_H
#define ORVEX_STREAMAPP_QZAVREADER_H

#include <cstdint>
#include <cstdio>
#include <thread>

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/Time.h"
#include "NetFramework/MediaStreamReceiver.h"
#include "StreamSvr/MediaFrame.h"

namespace Orvex {
namespace StreamApp {

class CQZAVReader : public NetFramework::CMediaStreamReceiver {
public:
  typedef Infra::TFunction1<void, StreamSvr::CMediaFrame&> FrameProc;
  enum { playModeNone = 0, playModeOnce = 1, playModeRefused = 2 };
  enum { maxFrameBody = 0x80000 };

  // Null when the file cannot be opened (a shortage of descriptors or memory is noted for the
  // request, StreamSvr/ResourceShortage.h).
  static CQZAVReader* open(const char* path);
  // A reader of a file already open, as a fresh open would give it; it owns the file from here.
  static CQZAVReader* adopt(std::FILE* file);
  // Gives the file up, rewound, to the caller (after stop): the reader then reads nothing more.
  std::FILE* releaseFile();

  bool start(const FrameProc& proc);
  bool stop();
  bool SetFrameRate(float speed);
  bool pause();
  bool resume();
  // Ends the reader: the framework deletes it once its receive thread lets go of it.
  void Close() override;

  void setPlayMode(int mode);
  bool isRunning();
  float getSpeed();
  Infra::CTime getCurrentTime();
  void setCurrentTime(const Infra::CTime& time);
  Infra::CTime getStartTime();
  Infra::CTime getEndTime();
  int getFrameInterval();

  // The stamp of the frame read (ms), -1 at the end of the file or a read error (the file is
  // rewound), -2 for a frame that is skipped or cannot be made.
  int64_t readFrame(StreamSvr::CMediaFrame& out);
  int64_t produceFrame();

protected:
  int64_t OnPacedFrame() override { return produceFrame(); }
  int handle_close(NetFramework::CNetHandler* self) override;

private:
  explicit CQZAVReader(std::FILE* file);
  ~CQZAVReader() override;
  void scanTimeRange();
  // Waits until a delivery on another thread has returned (not when called from that thread).
  void waitForDelivery();
  // Starts the receiver with the current speed unless frames are being produced (lock held).
  void runLocked();

  // Reads the file's descriptor straight into the frames (the file's own buffer stays empty): a
  // frame's body and the next frame's header come in one read. -1 at the end or on an error.
  int64_t readInto(unsigned char* body, size_t length);

  std::FILE* m_file; // guarded by m_lock once the reader runs
  unsigned char m_nextHeader[32]; // m_lock: the start of the next frame, read with the last body
  size_t m_nextHave = 0;          // m_lock: its bytes held (0 after a rewind)
  FrameProc m_proc;
  bool m_running;
  Infra::CMutex m_lock;
  float m_speed;
  int64_t m_stamp;
  int64_t m_due;
  bool m_stamped;
  Infra::CTime m_curTime;
  Infra::CTime m_startTime;
  Infra::CTime m_endTime;
  int m_playMode;
  int m_frameInterval;
  int m_delivering;
  std::thread::id m_deliveryThread;
};

} // namespace StreamApp
} // namespace Orvex

#endif
