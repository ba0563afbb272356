/*
 * Fills two lookup tables that map a stream type number to a function creating its parser, one
 * table for streams and one for files. Entries are plain assignments, so a later line with the
 * same number replaces an earlier one and the order of the lines decides the result. The cloud
 * maker goes through its own registration call and into neither table.
 */
#include "StreamParser/PrivateFormats.h"

#include "../FormatMakers.h"

#include "StreamParser/ASFFile.h"
#include "StreamParser/ChunkStreams.h"
#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/IfvFile.h"
#include "StreamParser/KelmFile.h"
#include "StreamParser/OlderStreams.h"
#include "StreamParser/QZAVStream.h"
#include "StreamParser/MakerFiles.h"
#include "StreamParser/FlvRmStreams.h"
#include "StreamParser/PrivateStreams.h"

namespace Orvex {
namespace StreamParser {

namespace {
using namespace FormatMakers;

// Registers one parser class in both tables under the same number; the file entry goes through
// makeStreamFile, so files and streams share the same class.
template <class T>
void add(std::map<int, StreamClassMaker>& streams, std::map<int, FileClassMaker>& files, int type)
{
    streams[type] = &makeStream<T>;
    files[type] = &makeStreamFile<T>;
}
} // namespace

void addPrivateFormats(std::map<int, StreamClassMaker>& streams, std::map<int, FileClassMaker>& files)
{
    add<CHengYiStream>(streams, files, 129);
    add<CHuangHeStream>(streams, files, 130);
    add<CLangChiStream>(streams, files, 131);
    add<CTdwyStream>(streams, files, 132);
    add<CDaliStream>(streams, files, 133);
    add<CLvffStream>(streams, files, 134);
    add<CMdvrxStream>(streams, files, 137);
    add<CPu8000Stream>(streams, files, 138);
    add<CDvrStream>(streams, files, 139);
    add<CZwsjStream>(streams, files, 142);
    add<CSanliStream>(streams, files, 143);
    add<CHikPrivateStream>(streams, files, 144);
    streams[18] = &makeStream<CFlvStream>;
    files[18] = &makeFile<CFLVFile>;
    streams[30] = &makeStream<CRMStream>;
    files[9] = &makeFile<CASFFile>;
    add<CH3cStream>(streams, files, 135);
    add<CAVIStream>(streams, files, 14);
    add<CWavStream>(streams, files, 17);
    add<CStarStream>(streams, files, 146);
    add<CLiyuanStream>(streams, files, 147);
    add<CKaerStream>(streams, files, 148);
    streams[140] = &makeStream<CIfvStream>;
    streams[149] = &makeStream<CSsavStream>;
    streams[5] = &makeStream<CHBStream>;
    streams[4] = &makeStream<CNewStream>;
    streams[3] = &makeStream<CQZPTStream>;
    registerCloudFileMaker(&CKelmFile::Make);
    files[140] = &makeFile<CIfvFile>;
    files[31] = &makeFile<CQZPSFile>;
    files[194] = &makeFile<CQZOldFile>;
    // Must stay after the add<CStarStream> line: it replaces the file entry stored there under
    // 146. The next line does the same for 148.
    files[146] = &makeFile<CStarFile>;
    files[148] = &makeFile<CKaerFile>;
}

} // namespace StreamParser
} // namespace Orvex
