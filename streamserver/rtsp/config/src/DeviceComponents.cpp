#include "Manager/DeviceComponents.h"

namespace Orvex {
namespace Manager {

namespace {

template <class I>
typename I::IFactory* localFactory() {
  Component::IClient* client = nullptr;
  return dynamic_cast<typename I::IFactory*>(Component::getComponentFactory(
      I::interfaceName(), Component::localClassID, Component::localServerInfo, client));
}

} // namespace

Component::TComPtr<IMagicBox> getMagicBox() {
  return Component::createComponentObject<IMagicBox>(Component::localClassID, Component::localServerInfo);
}

bool queryDevVideoIn(Media::VideoInCaps& caps) {
  Media::IDevVideoIn::IFactory* f = localFactory<Media::IDevVideoIn>();
  return f && f->query(caps);
}

int queryDevAudioIn(int* channelCount) {
  Media::IDevAudioIn::IFactory* f = localFactory<Media::IDevAudioIn>();
  if (f && channelCount) f->query(channelCount);
  return 0;
}

bool hasDevVideoEnc(int channel, int streamType) {
  return Component::createComponentObject<Media::IDevVideoEnc>(channel, 0, streamType, Component::localClassID,
                                                               Component::localServerInfo)
      .valid();
}

bool hasDevAudioEnc(int channel, int streamType) {
  return Component::createComponentObject<Media::IDevAudioEnc>(channel, streamType, Component::localClassID,
                                                               Component::localServerInfo)
      .valid();
}

} // namespace Manager
} // namespace Orvex
