// Data sources: what stands between one stream source and the media sessions that send its media.
// A live source is shared by every session of one source id (reference counted) and converts each
// frame once per destination packet type; a recorded-file source belongs to one session and adds
// play ranges, speed, pause and replay. The manager hands sources out and takes them back.
//
// Locks, in the order they are taken: the manager's live-map or released-map lock (never both),
// around a source's count or its end; a live source's m_init_lock, then its m_channel_lock (held
// while a frame goes through the channels to the sessions' frame procedures), then m_event_lock.
// The event table and each channel lock themselves, innermost, and are never locked while they
// call a procedure; the sessions' event procedures are called with none of the source's locks held.
#ifndef ORVEX_STREAMSVR_DATASOURCE_H
#define ORVEX_STREAMSVR_DATASOURCE_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/Time.h"
#include "StreamSvr/StreamSource.h"
#include "StreamSvr/Transformat.h"
#include "StreamSvr/TransformatChannel.h"

namespace Orvex {
namespace StreamSvr {

// Makes a transformat for (source packet type, destination packet type); null when it cannot.
typedef Infra::TFunction2<ITransformat*, int, int> TransformatCreateProc;
// A session's frame procedure: (media index, frame).
typedef CTransformatChannel::DataProc DataSourceProc;

// What a session wants of the packets it is given.
struct PacketAttr {
  int dstPacketType = packetRtp;
  int mediaIndex = 0;
  int interleavedChannel = 0;
  int packetSize = defaultPacketSize; // the transformat's "PKTSIZE"
  TransformatCreateProc createProc; // for pairs the library does not convert itself
};

// The library's own transformat for a pair of packet types (from the component
// "IStreamSvrStreamParseCreater"); null, logged, when the component is missing.
ITransformat* createInnerTransformat(int srcType, int dstType);

// A calendar time as the play requests give it; year 0 means not given. The millisecond is
// written as 0 and never read.
struct ClockRecord {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

class CDataSource {
public:
  enum SourceType { sourceLive = 0, sourceVod = 1 };
  enum { eventTableSize = 256 };

  virtual ~CDataSource();
  virtual int registerEventProc(const StreamEventProc& proc);
  virtual int unRegisterEventProc(const StreamEventProc& proc);
  virtual int initLive(const LiveStreamCreateProc& create);
  virtual int initVod(const VodStreamCreateProc& create);
  virtual int start(int dstPacketType, const DataSourceProc& proc) = 0;
  virtual int stop(int dstPacketType, const DataSourceProc& proc) = 0;
  virtual int getTrackInfo(TrackInfo* info, int mediaIndex, int dstPacketType) = 0;
  virtual int resetTrack(int mediaIndex);
  virtual int setPacketAttr(const PacketAttr& attr);
  virtual int enableMedia(int mediaIndex) = 0;
  virtual int disableMedia(int mediaIndex) = 0;
  virtual int playByByte(int64_t start, int64_t end, float speed, bool iFrameOnly);
  virtual int playByAbsTime(const ClockRecord& start, const ClockRecord& end, float speed, bool iFrameOnly);
  virtual int playByNpt(int64_t startUs, int64_t endUs, float speed, bool iFrameOnly);
  virtual int getByteRange(int64_t& start, int64_t& end);
  virtual int getTimeRange(ClockRecord& start, ClockRecord& end);
  virtual int getCurTime(int64_t& position, int64_t& end, bool fromPlayStart);
  virtual int pause();
  virtual int destroy() = 0;
  virtual int addRef();
  virtual int release();

  virtual SourceType type() const = 0;
  const std::string& sourceId() const { return m_source_id; }
  // A copy of the last stored event record.
  StreamEventData lastEventData();

  CDataSource(const CDataSource&) = delete;
  CDataSource& operator=(const CDataSource&) = delete;

protected:
  explicit CDataSource(const char* sourceId);
  // Stores the events sources may raise and relays them to the table; any other type becomes
  // event 1 for the sessions.
  void handleStreamEvent(int type, const StreamEventData& data);
  // The library's own transformat for the pair, else the user procedure's.
  ITransformat* getTransformat(int srcType, int dstType);
  // The same, given the session's packet size; null, logged, when there is none.
  ITransformat* makeTransformat(int srcType, int dstType, int packetSize);
  // The SSRCs the stream source names for its media (its key agreement rests on them); count 0
  // when it names none.
  template <class Stream>
  static int streamSsrcs(Stream* stream, uint32_t (&list)[transformatTracks]) {
    if (!stream) return 0;
    int raw[transformatTracks] = {0};
    int count = transformatTracks;
    stream->getSsrc(raw, &count);
    if (count < 0) count = 0;
    if (count > transformatTracks) count = transformatTracks;
    for (int i = 0; i < count; ++i) list[i] = static_cast<uint32_t>(raw[i]);
    return count;
  }
  // A new channel packs every media under the SSRC the stream source names for it, so that the
  // packets carry the SSRC the sessions announce.
  template <class Stream>
  static void giveSsrcs(Stream* stream, CTransformatChannel* channel) {
    uint32_t list[transformatTracks] = {0};
    const int count = streamSsrcs(stream, list);
    for (int i = 0; channel && i < count; ++i) channel->setSsrc(i, list[i]);
  }
  // The stream source's SSRC of a media index, when it names one, into the track record; a
  // channel that packs under another one takes it over.
  template <class Stream>
  static void takeSsrc(Stream* stream, CTransformatChannel* channel, TrackInfo* info, int mediaIndex) {
    uint32_t list[transformatTracks] = {0};
    const int count = streamSsrcs(stream, list);
    if (mediaIndex < 0 || mediaIndex >= count) return;
    if (channel && info->ssrc != list[mediaIndex]) channel->setSsrc(mediaIndex, list[mediaIndex]);
    info->ssrc = list[mediaIndex];
  }

  std::string m_source_id;
  CProcList<StreamEventProc> m_event_table;
  TransformatCreateProc m_create_proc;
  Infra::CMutex m_event_lock; // the last event record
  StreamEventData m_last_event;
};

class CLiveDataSource : public CDataSource {
public:
  enum Status { statusNone = 0, statusIniting = 1, statusInited = 2 };

  explicit CLiveDataSource(const char* sourceId);

  int registerEventProc(const StreamEventProc& proc) override;
  int unRegisterEventProc(const StreamEventProc& proc) override;
  int initLive(const LiveStreamCreateProc& create) override;
  int start(int dstPacketType, const DataSourceProc& proc) override;
  int stop(int dstPacketType, const DataSourceProc& proc) override;
  int getTrackInfo(TrackInfo* info, int mediaIndex, int dstPacketType) override;
  int setPacketAttr(const PacketAttr& attr) override;
  int enableMedia(int mediaIndex) override;
  int disableMedia(int mediaIndex) override;
  int destroy() override;
  int addRef() override;
  int release() override;
  SourceType type() const override { return sourceLive; }

  int refCount() const { return m_ref.load(); }
  int stopRefCount() const { return m_stopref.load(); }
  int status();

private:
  ~CLiveDataSource() override;
  void onStreamEvent(int type, const StreamEventData& data);
  void onStreamFrame(int mediaIndex, CMediaFrame& frame);

  // Made by the initLive that starts the source, before any session can start it; cleared under
  // m_init_lock when that fails.
  ILiveStreamSource* m_stream;
  std::atomic<bool> m_start_flag; // set and cleared under m_init_lock, read by a warning of stop's
  std::map<int, CTransformatChannel*> m_channel_map; // m_channel_lock
  Infra::CMutex m_channel_lock;
  int m_status;                         // m_init_lock
  std::list<StreamEventProc> m_pending; // m_init_lock
  int m_last_event_type;                // m_init_lock
  Infra::CMutex m_init_lock;
  std::atomic<long> m_ref;     // sessions holding the source: up at create, down at release
  std::atomic<long> m_stopref; // sessions that have not stopped it yet
};

class CVodDataSource : public CDataSource {
public:
  enum State { stateInitial = 0, stateStarted = 1, statePaused = 2, stateStopped = 3, stateComplete = 4 };
  enum { playModeTime = 0, playModeByte = 2 };
  static const int64_t noEnd = INT64_MAX;

  explicit CVodDataSource(const char* sourceId);

  int initVod(const VodStreamCreateProc& create) override;
  int start(int dstPacketType, const DataSourceProc& proc) override;
  int stop(int dstPacketType, const DataSourceProc& proc) override;
  int getTrackInfo(TrackInfo* info, int mediaIndex, int dstPacketType) override;
  int resetTrack(int mediaIndex) override;
  int setPacketAttr(const PacketAttr& attr) override;
  int enableMedia(int mediaIndex) override;
  int disableMedia(int mediaIndex) override;
  int playByByte(int64_t start, int64_t end, float speed, bool iFrameOnly) override;
  int playByAbsTime(const ClockRecord& start, const ClockRecord& end, float speed, bool iFrameOnly) override;
  int playByNpt(int64_t startUs, int64_t endUs, float speed, bool iFrameOnly) override;
  int getByteRange(int64_t& start, int64_t& end) override;
  int getTimeRange(ClockRecord& start, ClockRecord& end) override;
  int getCurTime(int64_t& position, int64_t& end, bool fromPlayStart) override;
  int pause() override;
  int destroy() override;
  SourceType type() const override { return sourceVod; }

  int state();

  struct FileInfo {
    Infra::CTime fileBeginTime;
    Infra::CTime fileEndTime;
    int64_t fileBeginPos = 0;
    int64_t fileEndPos = INT64_MAX;
  };
  struct PlayInfo {
    Infra::CTime playBeginTime;
    Infra::CTime playEndTime;
    int64_t beginPos = 0;
    int64_t endPos = INT64_MAX;
    int state = stateInitial;
  };
  FileInfo fileInfo();
  PlayInfo playInfo();

private:
  ~CVodDataSource() override;
  void onStreamEvent(int type, const StreamEventData& data);
  void onStreamFrame(int mediaIndex, CMediaFrame& frame);
  int playByTime(const Infra::CTime& start, const Infra::CTime& end, float speed);
  int playByBytes(int64_t start, int64_t end, float speed);

  IVodStreamSource* m_stream;
  CTransformatChannel* m_transformat_channel;
  FileInfo m_file_info;
  PlayInfo m_play_info;
  Infra::CMutex m_play_lock; // m_play_info and m_file_info
  int m_play_mode;
};

class CDataSourceManager {
public:
  static CDataSourceManager* instance();

  // Type 0: the live source of that id (shared, counted); type 1: a new recorded-file source.
  CDataSource* create(int type, const char* sourceId);
  // A live source whose count reaches 0 leaves the live map and waits under usrID for destroy.
  int release(int type, CDataSource* source, int usrID);
  int destroy(int type, CDataSource* source, int usrID);

private:
  CDataSourceManager();
  CDataSource* makeSource(int type, const char* sourceId);

  Infra::CMutex m_live_lock;
  std::map<std::string, CLiveDataSource*> m_live_map;
  Infra::CMutex m_released_lock;
  std::map<int, CLiveDataSource*> m_released_map;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
