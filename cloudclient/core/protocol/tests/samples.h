#ifndef ORVEX_KELM_TEST_SAMPLES_H
#define ORVEX_KELM_TEST_SAMPLES_H

#include "Protocol/DnMessages.h"

#include <map>
#include <string>

// One filled-in message per class, with the values the python codec's samples carry.
std::map<std::string, Orvex::Kelm::PacketPtr> buildSamples();

// An empty message of the named class, for decoding.
Orvex::Kelm::PacketPtr emptyMessage(const std::string& name);

#endif
