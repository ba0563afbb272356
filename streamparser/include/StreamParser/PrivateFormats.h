// Stream and file classes of other makers' formats and of the maker's older formats, added to the
// creation tables of the analysers.
#ifndef ORVEX_STREAMPARSER_PRIVATEFORMATS_H
#define ORVEX_STREAMPARSER_PRIVATEFORMATS_H

#include "StreamParser/StreamAnalyzer.h"

#include <map>

namespace Orvex {
namespace StreamParser {

void addPrivateFormats(std::map<int, StreamClassMaker>& streams, std::map<int, FileClassMaker>& files);

} // namespace StreamParser
} // namespace Orvex

#endif
