// Makers of the parser classes for the format tables: a stream, a file reading through a stream,
// or a file parser of its own.
#ifndef ORVEX_STREAMPARSER_FORMATMAKERS_H
#define ORVEX_STREAMPARSER_FORMATMAKERS_H

#include "StreamParser/FileAnalyzer.h"

#include <new>

namespace Orvex {
namespace StreamParser {
namespace FormatMakers {

template <class T>
IStreamAnalzyer* makeStream()
{
    return new (std::nothrow) T;
}
template <class T>
IFileAnalzyer* makeStreamFile()
{
    return CFileParseBase::WithStream(new (std::nothrow) T);
}
template <class T>
IFileAnalzyer* makeFile()
{
    return new (std::nothrow) T;
}

} // namespace FormatMakers
} // namespace StreamParser
} // namespace Orvex

#endif
