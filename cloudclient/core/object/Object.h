#ifndef ORVEX_KELM_OBJECT_H
#define ORVEX_KELM_OBJECT_H

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "Protocol/Records.h"
#include "object/Block.h"
#include "object/Metrics.h"
#include "objects/ErasureCode.h"
#include "objects/PieceInfo.h"

#include <bitset>
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

// Locks, in the order they are taken: the object's m_mutex, then a block's, then the channel's. The
// owner's callbacks (init, strip reports, write state, close) run with m_mutex left.

namespace Orvex {
namespace Kelm {

// Bad-block report of a read strip: the block and 1 for "read offset error", 0 for "block index
// not exists".
typedef std::vector<std::pair<BadBlockInfo, uint8_t>> BadBlockList;

// One object of a collection while it is written or read: cuts strips into data and parity pieces
// over its blocks, completes them strictly in the order they were started, and on reads verifies
// each strip against the object's description and rebuilds bad data pieces from parity.
// Created on the heap; destroys itself when its close completes.
class CObject {
public:
  enum State { created = 0, initializing = 1, ready = 2, closing = 3, closed = 4, failed = 5 };
  // (object id, object offset in the file, success)
  typedef Infra::TFunction3<void, uint16_t, uint64_t, bool> InitProc;
  typedef Infra::TFunction1<void, uint16_t> CloseProc;
  // (strip offset, length or -1, eof, parity requested, bad-block list or null)
  typedef Infra::TFunction5<void, uint32_t, int32_t, bool, bool, BadBlockList*> IoProc;
  // Write state: 1 every piece good, 2 some failed, 3 a strip lost.
  typedef Infra::TFunction1<void, int> StateProc;

  explicit CObject(CSDKMetrics* metrics);
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;

  bool init(const ObjectInfo& obj, const InitProc& proc, int mode, uint32_t timeoutMs, uint64_t blockSize);
  // writeWindow: the most written pieces each block has on the wire at once (0: no bound).
  void start(const IoProc& ioProc, const StateProc& stateProc, uint16_t checkMode, uint32_t writeWindow = 0);
  // The coding the objects use; a writer computing a strip's parity ahead must use the same.
  static const uint32_t ecAlgorithm = 1;
  // `parity`, when given, holds the strip's parity pieces computed ahead from the piece pool; the
  // object takes them (emptying the vector) when they fit the strip, else computes its own.
  int append(StripPieces& strip, uint32_t a = 0, uint32_t b = 0, std::vector<char*>* parity = nullptr);
  int read(uint32_t offset, StripPieces& strip);
  bool setDataAttr(const char* key, uint16_t keyLength, const char* value, uint16_t valueLength);
  // The object destroys itself once the close completes; the caller must not touch it afterwards.
  void close(const CloseProc& proc);

  // Block callbacks.
  void initProc(uint8_t id, bool ok);
  void ioProc(uint8_t id, PieceInfo* piece, int32_t len, uint8_t eof, int32_t code);
  void closeProc(uint8_t id);

  int state();
  int32_t error();

private:
  ~CObject();

  void initNode(StripInfoNode* node, uint32_t offset);
  void releaseNode(StripInfoNode* node);
  int strip2PieceInfo(StripInfoNode* node, uint32_t a, uint32_t b, std::vector<char*>* parity);
  // Entered with m_mutex held once, by the thread that recorded an answer; leaves it.
  void check();
  bool checkWriteData(StripInfoNode* node, uint32_t acks, uint32_t failedCount);
  void checkWriteStateIfChangeBad(uint32_t badData, uint32_t badEC);
  bool readEC(StripInfoNode* node);
  void handleNodeInfo(uint8_t id, int32_t len, StripInfoNode* node);
  void checkEcNode(StripInfoNode* node, uint8_t id, int32_t len);
  uint32_t checkDataNode(StripInfoNode* node);
  uint32_t checkDataNodeClosed(StripInfoNode* node);
  uint32_t checkDataNodeNoClosed(StripInfoNode* node);
  bool checkReadData(StripInfoNode* node, uint32_t okData, uint32_t badData, uint32_t okEC, uint32_t badEC);
  bool recoveryData(StripInfoNode* node, uint32_t badData);
  void garbageNode(uint8_t id, uint32_t stripSeq, uint32_t objOffset);
  void turnBad(StripInfoNode* node, uint32_t i);
  void setError(int32_t code);

  uint16_t m_objectId = 0;
  uint32_t m_object_size = 0;
  uint16_t m_dataNum = 0;
  uint16_t m_ECNum = 0;
  uint32_t m_totalNum = 0;
  uint32_t m_ec_algorithm = ecAlgorithm;
  int m_state = created;
  std::list<StripInfoNode*> m_strip_list;
  std::list<StripInfoNode*> m_read_leftovers;
  int m_mode = 0;
  uint32_t m_cur_offset = 0;
  uint32_t m_state_ack = 0;
  uint32_t m_state_mask = 0;
  uint32_t m_init_fail = 0;
  ObjectInfo m_located_obj;
  uint16_t m_started_blocks = 0;
  uint16_t m_close_count = 0;
  Infra::CMutex m_mutex;
  std::vector<CBlock*> m_block;
  InitProc m_init_proc;
  CloseProc m_close_proc;
  IoProc m_io_proc;
  StateProc m_state_proc;
  CErasureCode* m_erasure_code = nullptr;
  Infra::CSemaphore* m_close_wait = nullptr;
  uint32_t m_strip_seq = 0;
  int32_t m_error = 0;
  CSDKMetrics* m_metrics;
  uint16_t m_check_mode = 1;
  // m_mutex: a thread is in check() reporting strips. While it is set the object is not destroyed
  // but by the reporter when it is done; a thread that leaves the lock without having set it must
  // not touch the object again, since the reporter may destroy it at once.
  bool m_reporting = false;
  // m_mutex: the close completed while a report ran; the reporter destroys the object when it is
  // done, since an owner may close the object from inside its last strip report.
  bool m_destroyAfterReport = false;
  // m_mutex: write mode, blocks already named in a strip report as failed (each once).
  std::bitset<128> m_failed_reported;
  // A block the location record marks (not 0) did not commit whole: its bytes are not data.
  bool blockUsable(uint32_t i) const { return i >= m_located_obj.blocks.size() || m_located_obj.blocks[i].status == 0; }
};

} // namespace Kelm
} // namespace Orvex

#endif
