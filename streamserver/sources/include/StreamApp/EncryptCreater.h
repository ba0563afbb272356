// The encryption components. "ISvrEncryptCreater" makes the encrypting live and playback sources
// for the source factory and hands them the pre-shared key; "IClientEncryptCreater" (declared with
// the media adapter factory) makes the MIKEY adapter for RTSP client sessions of "encrypt" URLs.
// A creater never owns what it made: the caller of the create operation does.
#ifndef ORVEX_STREAMAPP_ENCRYPTCREATER_H
#define ORVEX_STREAMAPP_ENCRYPTCREATER_H

#include "Component/Factory.h"
#include "StreamApp/MediaAdapterFactory.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamApp {

class CQZEncryptLiveStreamSource;
class CQZEncryptVodStreamSource;

class ISvrEncryptCreater : public Component::IUnknown {
public:
  static const char* interfaceName() { return "ISvrEncryptCreater"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual ISvrEncryptCreater* create() = 0;
  };
  // These three leave the not-implemented error and answer null or false unless overridden.
  virtual StreamSvr::ILiveStreamSource* createLiveStreamSource(int channel, int subtype, const char* srcId);
  virtual StreamSvr::IVodStreamSource* createVodStreamSource(const char* content);
  // type 0: the live source made last, 1: the playback source made last.
  virtual bool SetEncryptInfo(int type, const char* psk);
};

class CSVRQZEncryptCreater : public ISvrEncryptCreater {
public:
  CSVRQZEncryptCreater() : m_livestreamsource(nullptr), m_vodstreamsource(nullptr) {}
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override;

  StreamSvr::ILiveStreamSource* createLiveStreamSource(int channel, int subtype, const char* srcId) override;
  StreamSvr::IVodStreamSource* createVodStreamSource(const char* content) override;
  bool SetEncryptInfo(int type, const char* psk) override;

private:
  CQZEncryptLiveStreamSource* m_livestreamsource;
  CQZEncryptVodStreamSource* m_vodstreamsource;
};

class CClientEncryptCreater : public IClientEncryptCreater {
public:
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override;
  // A new MIKEY adapter (the caller files it with the media adapter factory).
  StreamSvr::IMediaAdapter* createMediaAdapter() override;
};

class CSvrEncryptCreaterFactory : public ISvrEncryptCreater::IFactory {
public:
  ~CSvrEncryptCreaterFactory() override;
  const char* getClassID() override { return "Local"; }
  ISvrEncryptCreater* create() override;
};

class CClientEncryptCreaterFactory : public IClientEncryptCreater::IFactory {
public:
  ~CClientEncryptCreaterFactory() override;
  const char* getClassID() override { return "Local"; }
  IClientEncryptCreater* create() override;
};

// Server start-up.
void registerSvrEncryptCreaterFactory();
void registerClientEncryptCreaterFactory();
// For tests that run without them.
void unregisterSvrEncryptCreaterFactory();
void unregisterClientEncryptCreaterFactory();

} // namespace StreamApp
} // namespace Orvex

#endif
