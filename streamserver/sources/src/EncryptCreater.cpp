/*
 * Provides the creaters for encrypted streaming and the factories that make them. On the server
 * side a creater makes a live or VOD source and remembers it, so that SetEncryptInfo can later
 * pass a pre-shared key to it; the source therefore has to be created first. On the client side
 * the creater makes a MIKEY media adapter. One static factory per side is registered and
 * unregistered under its interface name by the functions at the end.
 */
#include "StreamApp/EncryptCreater.h"

#include "Infra/Error.h"
#include "StreamApp/MikeyAdapter.h"
#include "StreamApp/QZEncryptLiveStreamSource.h"
#include "StreamApp/QZEncryptVodStreamSource.h"
#include "StreamApp/RtspLog.h"

#include <new>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

// The base class versions refuse: they set the not-implemented error and return null or false, so
// a derived creater overrides just what it supports.
StreamSvr::ILiveStreamSource* ISvrEncryptCreater::createLiveStreamSource(int, int, const char*) {
  Infra::setLastError(Component::errorNotImplemented);
  return nullptr;
}

StreamSvr::IVodStreamSource* ISvrEncryptCreater::createVodStreamSource(const char*) {
  Infra::setLastError(Component::errorNotImplemented);
  return nullptr;
}

bool ISvrEncryptCreater::SetEncryptInfo(int, const char*) {
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}

Infra::CBuildVersion CSVRQZEncryptCreater::getVersion() {
  return Infra::CBuildVersion("CSVRQZEncryptCreater", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

StreamSvr::ILiveStreamSource* CSVRQZEncryptCreater::createLiveStreamSource(int channel, int subtype,
                                                                           const char* srcId) {
  // A failed allocation returns null but leaves the source remembered earlier in place.
  CQZEncryptLiveStreamSource* source = new (std::nothrow) CQZEncryptLiveStreamSource(channel, subtype, srcId);
  if (source) m_livestreamsource = source;
  return source;
}

StreamSvr::IVodStreamSource* CSVRQZEncryptCreater::createVodStreamSource(const char* content) {
  // Unlike the live case, a failed creation is stored too, so a later SetEncryptInfo of type 1
  // fails instead of reaching an older source.
  m_vodstreamsource = CQZEncryptVodStreamSource::create(content);
  return m_vodstreamsource;
}

// Type 0 addresses the live source and type 1 the VOD source, in each case the one remembered
// last. Another type, or a source not yet created, is logged without the key and gives false.
bool CSVRQZEncryptCreater::SetEncryptInfo(int type, const char* psk) {
  if (type == 0 && m_livestreamsource) {
    m_livestreamsource->setPsk(psk);
    return true;
  }
  if (type == 1 && m_vodstreamsource) {
    m_vodstreamsource->setPsk(psk);
    return true;
  }
  STREAMAPP_LOG(CModuleLog::levelError, "SetEncryptInfo error, type:%d, m_livestreamsource:%p, m_vodstreamsource:%p \n",
                type, static_cast<void*>(m_livestreamsource), static_cast<void*>(m_vodstreamsource));
  return false;
}

Infra::CBuildVersion CClientEncryptCreater::getVersion() {
  return Infra::CBuildVersion("CClientEncryptCreater", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

StreamSvr::IMediaAdapter* CClientEncryptCreater::createMediaAdapter() { return new (std::nothrow) CMikeyAdapter(); }

// Unregisters on destruction, so that the registry does not keep a pointer to a dead factory.
CSvrEncryptCreaterFactory::~CSvrEncryptCreaterFactory() { unregisterFactory(ISvrEncryptCreater::interfaceName()); }

// Each call makes a new creater, so the sources remembered by one are not seen by another. Null
// means the allocation failed.
ISvrEncryptCreater* CSvrEncryptCreaterFactory::create() { return new (std::nothrow) CSVRQZEncryptCreater(); }

CClientEncryptCreaterFactory::~CClientEncryptCreaterFactory() {
  unregisterFactory(IClientEncryptCreater::interfaceName());
}

IClientEncryptCreater* CClientEncryptCreaterFactory::create() { return new (std::nothrow) CClientEncryptCreater(); }

namespace {
CSvrEncryptCreaterFactory& svrFactory() {
  // Built on first use, so registering works even from the initialiser of another static object.
  static CSvrEncryptCreaterFactory factory;
  return factory;
}
CClientEncryptCreaterFactory& clientFactory() {
  static CClientEncryptCreaterFactory factory;
  return factory;
}
} // namespace

void registerSvrEncryptCreaterFactory() { svrFactory().registerFactory(ISvrEncryptCreater::interfaceName()); }
void registerClientEncryptCreaterFactory() { clientFactory().registerFactory(IClientEncryptCreater::interfaceName()); }
// Unregistering does not destroy the factory; it can be registered again.
void unregisterSvrEncryptCreaterFactory() { svrFactory().unregisterFactory(ISvrEncryptCreater::interfaceName()); }
void unregisterClientEncryptCreaterFactory() {
  clientFactory().unregisterFactory(IClientEncryptCreater::interfaceName());
}

} // namespace StreamApp
} // namespace Orvex
