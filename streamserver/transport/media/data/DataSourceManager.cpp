/*
 * Hands out the data sources that sessions stream from and takes them back in two steps. A live
 * source is shared: callers naming the same id get one counted object from m_live_map, while a VOD
 * source is built anew for each caller. release drops one live count, and the caller that brings
 * it to zero has the source parked in m_released_map under its user id. destroy then frees the
 * parked source, so a session can still call stop on it between the two steps. Each map has its
 * own lock.
 */
#include "StreamSvr/DataSource.h"

#include "StreamSvr/ModuleLog.h"

#include <memory>

namespace Orvex {
namespace StreamSvr {

CDataSourceManager::CDataSourceManager() { STREAMSVR_LOG(CModuleLog::levelInfo, "create CDataSourceManager\n"); }

CDataSourceManager* CDataSourceManager::instance() {
  // Never destroyed: services that are themselves static objects hand their sources back to it
  // while the program's statics are being torn down, in whatever order that happens.
  static CDataSourceManager* const manager = new CDataSourceManager;
  return manager;
}

// Neither registers the object nor counts a user; create does both for live sources.
CDataSource* CDataSourceManager::makeSource(int type, const char* sourceId) {
  switch (type) {
    case CDataSource::sourceLive:
      return new CLiveDataSource(sourceId);
    case CDataSource::sourceVod:
      return new CVodDataSource(sourceId);
    default:
      STREAMSVR_LOG(CModuleLog::levelError, "invalid data source type:%d.\n", type);
      return nullptr;
  }
}

CDataSource* CDataSourceManager::create(int type, const char* sourceId) {
  if (!sourceId) {
    STREAMSVR_LOG(CModuleLog::levelError, "createDataSource invalid parameter,NULL dataSourceID\n");
    return nullptr;
  }
  if (type == CDataSource::sourceVod) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "create vod data src:%s\n", sourceId);
    return makeSource(type, sourceId);
  }
  if (type != CDataSource::sourceLive) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid parameter, dataSourceType=%d.\n", type);
    return nullptr;
  }
  // Held across lookup, creation and addRef, so two callers cannot both build a source for one id,
  // and release cannot drop the source between the lookup and the new count.
  Infra::CMutexGuard g(m_live_lock);
  CLiveDataSource* source = nullptr;
  auto it = m_live_map.find(sourceId);
  if (it != m_live_map.end()) {
    source = it->second;
  } else {
    STREAMSVR_LOG(CModuleLog::levelInfo, "create live data src:%s \n", sourceId);
    source = static_cast<CLiveDataSource*>(makeSource(type, sourceId));
    if (!source) {
      STREAMSVR_LOG(CModuleLog::levelError, "CDataSource::create failed. \n");
      return nullptr;
    }
    m_live_map[sourceId] = source;
  }
  const long count = source->addRef();
  STREAMSVR_LOG(CModuleLog::levelInfo, "find live data src:%s, %p, refcnt=%ld \n", sourceId, static_cast<void*>(source),
                count);
  return source;
}

// The type argument is ignored: the source's own type decides, and a source that is not live needs
// no release.
int CDataSourceManager::release(int type, CDataSource* source, int usrID) {
  (void)type;
  if (!source) {
    STREAMSVR_LOG(CModuleLog::levelError, "releaseDataSource invalid parameter,NULL dataSource\n");
    return -1;
  }
  if (source->type() != CDataSource::sourceLive) return 0;
  CLiveDataSource* live = nullptr;
  int count = 0;
  {
    Infra::CMutexGuard g(m_live_lock);
    auto it = m_live_map.find(source->sourceId());
    if (it == m_live_map.end()) {
      STREAMSVR_LOG(CModuleLog::levelError, "can't find live data src:%s.\n", source->sourceId().c_str());
      return -1;
    }
    live = it->second;
    count = live->release();
    if (count < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "invalid refCount:%d \n", count);
      return -1;
    }
    // From here the id is free, and a later create builds a fresh source even while this one waits
    // for destroy. If users 7 and 8 share a source, 7 leaves the count at 1 and parks nothing; 8
    // brings it to 0 and has it parked under 8.
    if (count == 0) m_live_map.erase(it);
    STREAMSVR_LOG(CModuleLog::levelInfo, "release live data src:%s, %p, refcnt=%d\n", live->sourceId().c_str(),
                  static_cast<void*>(live), count);
  }
  if (count == 0) {
    Infra::CMutexGuard g(m_released_lock);
    if (m_released_map.count(usrID)) {
      STREAMSVR_LOG(CModuleLog::levelWarn, "this invalid datasource have exist is map, usrID:[%d],sourceID:[%s]",
                    usrID, live->sourceId().c_str());
    } else {
      STREAMSVR_LOG(CModuleLog::levelInfo, "add to map, invalid live data src:%p, usrID:%d \n",
                    static_cast<void*>(live), usrID);
      m_released_map[usrID] = live;
    }
  }
  return 0;
}

int CDataSourceManager::destroy(int type, CDataSource* source, int usrID) {
  if (!source) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "destroyDataSource invalid parameter,NULL dataSource\n");
    return -1;
  }
  if (type == CDataSource::sourceLive) {
    Infra::CMutexGuard g(m_released_lock);
    // Looked up by user id, not by the pointer passed in. A user who was not the last to release
    // has no entry and still gets 0.
    auto it = m_released_map.find(usrID);
    if (it != m_released_map.end()) {
      CLiveDataSource* live = it->second;
      // A non-zero result keeps the entry, so a later destroy for the same user tries again.
      if (live->destroy() == 0) {
        STREAMSVR_LOG(CModuleLog::levelInfo, "destroy live data src:%p \n", static_cast<void*>(live));
        m_released_map.erase(it);
      }
    }
    return 0;
  }
  if (type == CDataSource::sourceVod) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "destroy vod data src:%s\n", source->sourceId().c_str());
    source->destroy();
    return 0;
  }
  STREAMSVR_LOG(CModuleLog::levelError, "invalid parameter, dataSourceType=%d.\n", type);
  return -1;
}

} // namespace StreamSvr
} // namespace Orvex
