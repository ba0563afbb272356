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
#include <deque>
#include <string>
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
//
// With a write window, at most that many written pieces are on the wire at once; the owner may
// append further pieces, which wait in the block, in order, and go out as answers come in, so a
// node ahead of the others keeps busy while their pieces wait, and a piece's time-out runs only
// while the node has it.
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

  // Write mode: the most pieces on the wire at once, 0 for no bound; set before the first append.
  void setWriteWindow(uint32_t pieces);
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
  // A write behind the window: a piece, or a data attribute (no piece) with its own copies.
  struct Waiting {
    PieceInfo* piece;
    uint32_t offset;
    bool hasKey, hasValue;
    std::string key, value;
  };
  // Under the lock: the write of a piece, or of an attribute at that offset; true when it went out.
  bool sendWrite(PieceInfo* piece);
  bool sendAttr(const char* key, uint16_t keyLength, const char* value, uint16_t valueLength, uint32_t offset);
  // Under the lock: sends what waits, in order, while the window has room.
  void sendWaiting();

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
  int m_state = idle;                      // m_mutex (the prepare answer's log line reads it without)
  BlockId m_block;                         // set before the channel starts, then read only
  NodeAddress m_node;                      // as m_block
  NetFramework::CSockAddrStorage m_addr;   // m_mutex
  uint32_t m_count = 0;                    // m_mutex: pieces taken and not yet reported
  uint32_t m_on_wire = 0;                  // m_mutex: written pieces sent and not yet answered
  uint32_t m_window = 0;                   // m_mutex: most written pieces on the wire, 0 unbounded
  std::deque<Waiting> m_waiting;           // m_mutex: writes appended behind the window, in order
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
  // m_mutex: written pieces whose calls ended without an answer, or that were still waiting when
  // the block failed, still counted in m_count; reported once the channel is closed, when no send
  // can read their buffers any more.
  std::vector<PieceInfo*> m_unanswered;
};

} // namespace Kelm
} // namespace Orvex

#endif
