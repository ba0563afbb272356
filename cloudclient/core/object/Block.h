#ifndef ORVEX_KELM_BLOCK_H
#define ORVEX_KELM_BLOCK_H

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "NetFramework/Sock.h"
#include "Protocol/DnMessages.h"
#include "Protocol/Stream.h"
#include "mds/MdsClient.h"
#include "objects/PieceInfo.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// Locks, in the order they are taken: the owning object's lock (CObject), then the block lock
// (m_mutex), then the channel's (CStream, CConnection). No callback to the owner runs with the
// block lock held.

namespace Orvex {
namespace Kelm {

// (block index, ready)
typedef Infra::TFunction2<void, uint8_t, bool> BlockStateProc;
// (block index)
typedef Infra::TFunction1<void, uint8_t> BlockCloseProc;
// (block index, piece, length or -1, eof, data node's result code)
typedef Infra::TFunction5<void, uint8_t, PieceInfo*, int32_t, uint8_t, int32_t> BlockPieceProc;

// Client side of one block of an object on its data node: one request channel, heartbeats, one
// retry of a failed first connect, pipelined piece writes and reads, and the closing commit.
// Created on the heap; destroys itself after its close callback (or at once from close()).
class CBlock {
public:
  enum State { idle = 0, connecting = 1, readWriteAble = 3, waitCommitAck = 4, closing = 5, closed = 6, error = 7 };

  CBlock();
  CBlock(const CBlock&) = delete;
  CBlock& operator=(const CBlock&) = delete;

  void setBlockInfo(const BlockId& id, uint64_t objectOffset);
  void setLayout(uint8_t dataNum, uint8_t parityNum, uint8_t ecType, uint32_t pieceSize);
  bool init(uint8_t index, int mode, const NodeAddress& node, const BlockStateProc& proc, uint32_t timeoutMs,
            uint64_t blockSize, uint32_t startOffset, bool reconnect);
  // Assigned by the owner after init and before the first append or read.
  BlockPieceProc m_piece_proc;

  int append(PieceInfo* piece, uint32_t reserved1 = 0, uint32_t reserved2 = 0);
  int read(PieceInfo* piece);
  bool setDataAttr(const char* key, uint16_t keyLength, const char* value, uint16_t valueLength);
  void setBlockState();
  BadBlockInfo& getLocatedBlock(BadBlockInfo& out);
  // True: the close callback follows once, then the block destroys itself. False: destroyed now.
  bool close(const BlockCloseProc& proc);

  // Channel and timer callbacks.
  void stateProc(int event, PacketPtr msg);
  void heartbeatProc(int64_t id);
  void dealHeartbeatAck(PacketPtr req, PacketPtr rsp);

  int state();
  int64_t timerId();
  int32_t prepareResult() const { return m_prepare_result.load(); }

private:
  ~CBlock();

  void onConnectSuccess();
  void onConnectFailed();
  void onClose();
  bool doPrepareBlock();
  void handleClose();
  // Closes the channel; the closed event arrives later on another call.
  void closeStream();
  uint32_t nextSeq() { return m_seq++; }
  void fail(); // error state, channel closed; under the lock
  // Reports a failed write and leaves the lock; an unanswered one waits for the channel's close.
  void reportFailedWrite(PieceInfo* piece, bool unanswered);
  // A written piece's report, due once its answer has come and its request has gone (no channel
  // reads the piece's buffer any more), in whichever order.
  struct PieceReport;
  // The answer's share: leaves the lock, and reports the piece when the request is gone too.
  void answerPiece(PieceInfo* piece, int32_t result);
  // The request's share, from the thread that let go of it last, without the lock.
  void requestGone(const std::shared_ptr<PieceReport>& report);

  void dealPrepareAck(PacketPtr req, PacketPtr rsp);
  void dealWriteAck(PacketPtr req, PacketPtr rsp);
  void dealCommitAck(PacketPtr req, PacketPtr rsp);
  void dealSetDataAttrAck(PacketPtr req, PacketPtr rsp);
  void dealReadAck(PacketPtr req, PacketPtr rsp);

  CStream* m_stream = nullptr;             // m_mutex
  Infra::CMutex m_mutex;
  uint32_t m_seq = 1;                      // m_mutex
  BlockStateProc m_state_proc;             // m_mutex
  BlockCloseProc m_close_proc;             // m_mutex
  int m_mode = 0;                          // m_mutex
  uint32_t m_cur_offset = 0;               // m_mutex
  uint8_t m_id = 0;                        // set by init, then read only
  uint8_t m_data_num = 0;                  // m_mutex (the layout)
  uint8_t m_parity_num = 0;
  uint8_t m_ec_type = 0;
  uint32_t m_piece_size = 0;
  uint64_t m_object_offset = 0;            // m_mutex
  int m_state = idle;                      // m_mutex
  BlockId m_block;                         // set before the channel starts, then read only
  NodeAddress m_node;                      // as m_block
  NetFramework::CSockAddrStorage m_addr;   // m_mutex
  uint8_t m_count = 0;                     // m_mutex
  bool m_close_flag = false;               // m_mutex
  int64_t m_timer_id = 0;                  // m_mutex
  int8_t m_heartbeat_countdown = 8;        // m_mutex
  uint8_t m_heartbeat_credit = 4;          // m_mutex
  uint32_t m_timeout = 10000;              // m_mutex
  uint64_t m_block_size = 0;               // m_mutex
  uint32_t m_reconnect_budget = 1;         // m_mutex
  bool m_reconnect_pending = false;        // m_mutex
  bool m_ever_ready = false;               // m_mutex
  bool m_prepared = false;                 // m_mutex
  // Written by the prepare's completion on a network thread, read by write completions elsewhere.
  std::atomic<int32_t> m_prepare_result{0};
  // m_mutex: written pieces whose calls ended without an answer, still counted in m_count;
  // reported once the channel is closed, when no send can read their buffers any more.
  std::vector<PieceInfo*> m_unanswered;
  // m_mutex: the reports of written pieces not yet answered, still counted in m_count.
  std::map<PieceInfo*, std::shared_ptr<PieceReport>> m_reports;
};

} // namespace Kelm
} // namespace Orvex

#endif
