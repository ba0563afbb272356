#include "StreamParser/PrivateFormats.h"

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

#include <new>

namespace Orvex {
namespace StreamParser {

namespace {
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
    files[18] = []() -> IFileAnalzyer* { return new (std::nothrow) CFLVFile; };
    streams[30] = &makeStream<CRMStream>;
    files[9] = []() -> IFileAnalzyer* { return new (std::nothrow) CASFFile; };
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
    files[140] = []() -> IFileAnalzyer* { return new (std::nothrow) CIfvFile; };
    files[31] = []() -> IFileAnalzyer* { return new (std::nothrow) CQZPSFile; };
    files[194] = []() -> IFileAnalzyer* { return new (std::nothrow) CQZOldFile; };
    files[146] = []() -> IFileAnalzyer* { return new (std::nothrow) CStarFile; };
    files[148] = []() -> IFileAnalzyer* { return new (std::nothrow) CKaerFile; };
}

} // namespace StreamParser
} // namespace Orvex
