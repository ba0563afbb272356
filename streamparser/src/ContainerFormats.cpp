/*
 * Fills two tables that map a format number to the function making its stream parser or file
 * parser. Only function pointers are stored, so no parser exists until a maker is called, and an
 * entry already present under a number is replaced.
 */
#include "StreamParser/ContainerFormats.h"

#include "FormatMakers.h"

#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/MKVFile.h"
#include "StreamParser/MP4File.h"
#include "StreamParser/PSStream.h"
#include "StreamParser/RTPStream.h"
#include "StreamParser/RawStreams.h"
#include "StreamParser/TSStream.h"

namespace Orvex {
namespace StreamParser {

using namespace FormatMakers;

namespace {
template <class T>
IFileAnalzyer* makeRawFile()
{
    // A raw file is a CRawFile built around the stream parser of the same format, so both share
    // one implementation.
    return CFileParseBase::WithStreamAs<CRawFile>(new (std::nothrow) T);
}
} // namespace

void addContainerFormats(std::map<int, StreamClassMaker>& streams, std::map<int, FileClassMaker>& files)
{
    streams[1] = &makeStream<CRawMPEG4Stream>;
    streams[7] = &makeStream<CPSStream>;
    streams[12] = &makeStream<CTSStream>;
    streams[20] = &makeStream<CRTPStream>;
    streams[21] = &makeStream<CRawMPEG4Stream>;
    streams[22] = &makeStream<CRawH264Stream>;
    streams[23] = &makeStream<CRawH265Stream>;
    streams[25] = &makeStream<CRawMPEG2Stream>;
    streams[26] = &makeStream<CRawSvacStream>;
    streams[28] = &makeStream<CVOBStream>;
    streams[31] = &makeStream<CQZPSStream>;
    streams[145] = &makeStream<CHikPsStream>;
    // Numbers 1 and 21 share a class. 7, 20, 28, 31 and 145 exist only as streams, 15 and 19 only
    // as files.
    files[1] = &makeRawFile<CRawMPEG4Stream>;
    files[21] = &makeRawFile<CRawMPEG4Stream>;
    files[22] = &makeRawFile<CRawH264Stream>;
    files[23] = &makeRawFile<CRawH265Stream>;
    files[25] = &makeRawFile<CRawMPEG2Stream>;
    files[26] = &makeRawFile<CRawSvacStream>;
    files[12] = &makeFile<CTSFile>;
    files[15] = &makeFile<CMP4File>;
    files[19] = &makeFile<CMKVFile>;
}

} // namespace StreamParser
} // namespace Orvex
