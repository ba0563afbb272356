// Which media adapter a session needs, decided from its stream URL: the replay adapter on the
// server side for playback by token, the encrypting adapter on the client side for "encrypt"
// URLs. The factory keeps every adapter it made until it is destroyed through it.
#ifndef ORVEX_STREAMAPP_MEDIAADAPTERFACTORY_H
#define ORVEX_STREAMAPP_MEDIAADAPTERFACTORY_H

#include <map>
#include <mutex>
#include <string>

#include "Component/Factory.h"
#include "StreamSvr/MediaAdapter.h"

namespace Orvex {
namespace StreamApp {

// The component that makes the client side's encrypting adapters.
class IClientEncryptCreater : public Component::IUnknown {
public:
  static const char* interfaceName() { return "IClientEncryptCreater"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IClientEncryptCreater* create() = 0;
  };
  // A new adapter, or null.
  virtual StreamSvr::IMediaAdapter* createMediaAdapter() = 0;
};

class CMediaAdapterFactory {
public:
  enum Side { sideServer = 0, sideClient = 1 };

  static CMediaAdapterFactory* instance();

  // Null when the URL needs no adapter on that side or it cannot be made.
  StreamSvr::IMediaAdapter* create(const std::string& url, int side);
  // Deletes an adapter made here; any other pointer is logged and left alone.
  void destoryMediaAdapter(StreamSvr::IMediaAdapter* adapter);

  size_t adapterCount();

private:
  CMediaAdapterFactory() {}
  std::mutex m_lock;
  std::map<StreamSvr::IMediaAdapter*, std::string> m_adapters;
};

} // namespace StreamApp
} // namespace Orvex

#endif
