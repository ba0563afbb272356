// Stream and file classes of the container and raw elementary-stream formats, added to the
// creation tables of the analysers.
#ifndef ORVEX_STREAMPARSER_CONTAINERFORMATS_H
#define ORVEX_STREAMPARSER_CONTAINERFORMATS_H

#include "StreamParser/StreamAnalyzer.h"

#include <map>

namespace Orvex {
namespace StreamParser {

void addContainerFormats(std::map<int, StreamClassMaker>& streams, std::map<int, FileClassMaker>& files);

} // namespace StreamParser
} // namespace Orvex

#endif
