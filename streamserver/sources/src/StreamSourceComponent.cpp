/*
 * Gives each IStreamSource operation defined here a body that fails: it records
 * errorNotImplemented through Infra::setLastError and returns false, or null from getInstance.
 * Arguments are ignored and output references stay unwritten, so a caller has to test the result
 * before reading them.
 */
#include "Stream/StreamSourceComponent.h"

#include "Infra/Error.h"

namespace Orvex {
namespace Stream {

namespace {
// Returns false so that a one-line body can set the error and fail in a single expression.
bool notProvided() {
  Infra::setLastError(Component::errorNotImplemented);
  return false;
}
} // namespace

IStreamSource* IStreamSource::IFactory::getInstance(int, int, const char*) {
  notProvided();
  return nullptr;
}

bool IStreamSource::start(const FrameProc&) { return notProvided(); }
bool IStreamSource::stop(const FrameProc&) { return notProvided(); }
bool IStreamSource::pause() { return notProvided(); }
bool IStreamSource::play() { return notProvided(); }
bool IStreamSource::setSpeed(float) { return notProvided(); }
bool IStreamSource::seek(int64_t, int) { return notProvided(); }
bool IStreamSource::seekByTime(const Infra::CTime&) { return notProvided(); }
bool IStreamSource::stepFrame(int, int) { return notProvided(); }
bool IStreamSource::getCurrentTime(Infra::CTime&) { return notProvided(); }
bool IStreamSource::getSpeed(float&) { return notProvided(); }
// Asking for the last error sets it too: the call itself records errorNotImplemented and leaves
// the argument as it was.
bool IStreamSource::getLastError(int&) { return notProvided(); }
bool IStreamSource::setConfig(const Json::Value&) { return notProvided(); }
bool IStreamSource::seekByOffset(int64_t) { return notProvided(); }
bool IStreamSource::limit(const Infra::CTime&, const Infra::CTime&) { return notProvided(); }
bool IStreamSource::getPacketType(int&) { return notProvided(); }
bool IStreamSource::getEncodeFormat(Json::Value&) { return notProvided(); }
bool IStreamSource::restart() { return notProvided(); }

} // namespace Stream
} // namespace Orvex
