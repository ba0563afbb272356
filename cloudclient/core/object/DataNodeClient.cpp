#include "object/DataNodeClient.h"

#include "common/Log.h"

#include <cerrno>

namespace Orvex {
namespace Kelm {

CDataNodeClient::CDataNodeClient(const std::string& address, uint16_t port) : m_host(address), m_port(port) {
  m_addr.SetHost(address.c_str());
  m_addr.SetPort(port);
}

CDataNodeClient::~CDataNodeClient() {
  if (m_connected) {
    KELM_ASSERT(m_stream != 0);
    m_stream->close();
    waitClosed(0);
  }
  delete m_stream;
}

bool CDataNodeClient::connectDataNode() {
  KELM_ASSERT(!m_connected);
  for (unsigned attempt = 0; attempt < 2; ++attempt) {
    KELM_ASSERT(m_stream == 0);
    m_stream = new CStream();
    bool handedOver = false;
    if (m_addr.IsValid() && m_stream->setConnectTimeout(2000, true)) {
      handedOver = true;
      if (m_stream->connect(StreamStateProc(&CDataNodeClient::stateProc, this), &m_addr) == 0) {
        m_connected = true;
        return true;
      }
    }
    logWarn("[CDataNodeClient:%s:%d] failed %u to connect to DataNode[%s, %u] err:%d.\n", "connectDataNode",
            __LINE__, attempt, m_host.c_str(), (unsigned)m_port, errno);
    // A channel that was given our state callback reports its close even after a failed connect;
    // wait for it, so it never reaches a destroyed client. A channel that never reports is left.
    if (handedOver) {
      m_stream->close();
      if (!waitClosed(5000)) {
        m_stream = nullptr;
        continue;
      }
    }
    delete m_stream;
    m_stream = nullptr;
  }
  return false;
}

int CDataNodeClient::getBlockInfo(const BlockId& block, uint32_t* numBytes) {
  if (!m_connected && !connectDataNode()) return -1;
  auto* msg = new COc2dnGetBlockInfoMessage(++m_seq);
  msg->setBlockIndex(block);
  PacketPtr response;
  if (m_stream->call(PacketPtr(msg), &response, 2000) != 0) {
    logWarn("[CDataNodeClient::%s:%d] stream.call failed\n", "getBlockInfo", __LINE__);
    return -1;
  }
  auto* p = response.as<CResOc2dnGetBlockInfoMessage>();
  KELM_ASSERT(0 != p);
  if (p->isError()) {
    logWarn("[CDataNodeClient::%s:%d] response pack error, error type:%d.\n", "getBlockInfo", __LINE__,
            p->getErrorCode());
    return -1;
  }
  if (numBytes) *numBytes = p->getNumBytes();
  return 0;
}

bool CDataNodeClient::waitClosed(uint32_t timeoutMs) {
  if ((timeoutMs == 0 ? m_closed.pend() : m_closed.pend(timeoutMs)) != 0) return false;
  // The post wakes us while the network thread is still inside stateProc: once we hold m_postLock it
  // has left, so the caller may destroy the channel, or the whole client, right away.
  std::lock_guard<std::mutex> guard(m_postLock);
  return true;
}

void CDataNodeClient::stateProc(int event, PacketPtr msg) {
  if (event == 3) {
    std::lock_guard<std::mutex> guard(m_postLock);
    m_closed.post();
  }
  msg.reset();
}

} // namespace Kelm
} // namespace Orvex
