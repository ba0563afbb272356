/*
 * One atomic pointer, null until installed, lets threads set and fetch the media factory.
 */
#include "MediaServices.h"

#include <atomic>

namespace Vidrel {

namespace {

std::atomic<IPlayMediaFactory*> g_factory{nullptr};

} // namespace

void setPlayMediaFactory(IPlayMediaFactory* factory) { g_factory = factory; }

IPlayMediaFactory* playMediaFactory() { return g_factory.load(); }

} // namespace Vidrel
