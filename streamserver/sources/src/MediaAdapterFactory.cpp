/*
 * Creates media adapters chosen by side and by a substring of the URL, and keeps a record of each
 * one handed out. destoryMediaAdapter deletes only adapters found in that record, so objects must
 * come from create and go back through here. The lock covers the record alone, not the building or
 * deleting of adapters.
 */
#include "StreamApp/MediaAdapterFactory.h"

#include "StreamSvr/ModuleLog.h"

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

CMediaAdapterFactory* CMediaAdapterFactory::instance() {
  static CMediaAdapterFactory factory;
  return &factory;
}

// A nullptr also means that the URL needs no adapter or that side is unknown, so callers cannot
// treat it as a plain error.
StreamSvr::IMediaAdapter* CMediaAdapterFactory::create(const std::string& url, int side) {
  StreamSvr::IMediaAdapter* adapter = nullptr;
  if (side == sideClient) {
    if (url.find("encrypt") == std::string::npos) return nullptr;
    Component::TComPtr<IClientEncryptCreater> creater =
        Component::createComponentObject<IClientEncryptCreater>(Component::localClassID, Component::localServerInfo);
    if (!creater) {
      STREAMSVR_LOG(CModuleLog::levelInfo, "Component::createComponentObject<IClientEncryptCreater> fail! \n");
      return nullptr;
    }
    adapter = creater->createMediaAdapter();
  } else if (side == sideServer) {
    if (url.find("cam/playback?token=") == std::string::npos) return nullptr;
    adapter = new StreamSvr::COnvifFilePlaybackMediaAdapter();
    STREAMSVR_LOG(CModuleLog::levelInfo, "COnvifFilePlaybackMediaAdapter create! p=%p \n", static_cast<void*>(adapter));
  }
  if (!adapter) return nullptr;
  std::lock_guard<std::mutex> guard(m_lock);
  m_adapters[adapter] = url;
  return adapter;
}

void CMediaAdapterFactory::destoryMediaAdapter(StreamSvr::IMediaAdapter* adapter) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "CMediaAdapterFactory::destoryMediaAdapter\n");
  if (!adapter) {
    STREAMSVR_LOG(CModuleLog::levelError, "Invalid parameter\n");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_adapters.find(adapter);
    if (it == m_adapters.end()) {
      STREAMSVR_LOG(CModuleLog::levelWarn, "destoryMediaAdapter failed, can't find this adapter[%p]\n",
                    static_cast<void*>(adapter));
      return;
    }
    // Erased before the delete, so a second call with the same pointer finds nothing and returns
    // instead of deleting twice.
    m_adapters.erase(it);
  }
  // Deleted outside the lock: an adapter's teardown may come back here.
  delete adapter;
}

size_t CMediaAdapterFactory::adapterCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_adapters.size();
}

} // namespace StreamApp
} // namespace Orvex
