// Writer types to writers. A writer issue adds its rows here.
#include <new>

#include "StreamPackage/AsfPacket.h"
#include "StreamPackage/AviPacket.h"
#include "StreamPackage/DavPacket.h"
#include "StreamPackage/FlvPacket.h"
#include "StreamPackage/MkvPacket.h"
#include "StreamPackage/Mp4Packet.h"
#include "StreamPackage/PsPacket.h"
#include "StreamPackage/RtpPacket.h"
#include "StreamPackage/StreamPackage.h"
#include "StreamPackage/TsPacket.h"
#include "StreamPackage/WavPacket.h"

namespace Orvex {
namespace StreamPackage {

namespace {

// The shared creator signature passes the type here too. It stays unnamed because CDavPacket is
// built from the parameters alone.
CPackage* makeDav(int, const PackageCreateParam* param)
{
    // With the nothrow form a failed allocation gives a null pointer, which makeWriter hands on
    // just like its own null for an unknown type.
    return new (std::nothrow) CDavPacket(param);
}

// Serves six rows of kWriters, so the requested type is passed on to tell the MP4, 3GP and MOV
// variants apart.
CPackage* makeMp4(int type, const PackageCreateParam* param)
{
    return new (std::nothrow) CMp4Packet(type, param);
}

CPackage* makePs(int type, const PackageCreateParam* param)
{
    return new (std::nothrow) CPsPacket(type, param);
}

CPackage* makeTs(int, const PackageCreateParam* param)
{
    return new (std::nothrow) CTsPacket(param);
}

CPackage* makeRtp(int, const PackageCreateParam* param)
{
    return new (std::nothrow) CRtpPacket(param);
}

CPackage* makeFlv(int type, const PackageCreateParam* param)
{
    return new (std::nothrow) CFlvPacket(type, param);
}

CPackage* makeAvi(int, const PackageCreateParam* param)
{
    return new (std::nothrow) CAviPacket(param);
}

CPackage* makeWav(int, const PackageCreateParam* param)
{
    return new (std::nothrow) CWavPacket(param);
}

CPackage* makeMkv(int, const PackageCreateParam* param)
{
    return new (std::nothrow) CMkvPacket(param);
}

CPackage* makeAsf(int type, const PackageCreateParam* param)
{
    return new (std::nothrow) CAsfPacket(type, param);
}

// Several types may share one creator. Give a type one row: the lookup stops at the first match,
// so a later duplicate would have no effect.
const struct
{
    int type;
    PackageCreator create;
} kWriters[] = {
    {packageMp4, &makeMp4},       {package3gp, &makeMp4},   {packageMov, &makeMp4},   {packageMp464, &makeMp4},
    {packageMov64, &makeMp4},     {packageMp4NoSeek, &makeMp4}, {packageDav, &makeDav},
    {packagePs, &makePs},         {packageQzps, &makePs},   {packageZoviri, &makePs}, {packageTs, &makeTs},
    {packageRtp, &makeRtp},       {packageFlvFile, &makeFlv}, {packageFlvStream, &makeFlv},
    {packageAvi, &makeAvi},       {packageWav, &makeWav},   {packageMkv, &makeMkv},
    {packageAsfFile, &makeAsf},   {packageAsfStream, &makeAsf},
};

} // namespace

// Looks the type up row by row and returns a new object that the caller must delete. Null means
// that no row has the type or that memory ran out.
CPackage* makeWriter(int type, const PackageCreateParam* param)
{
    for (const auto& w : kWriters)
        if (w.type == type)
            return w.create(type, param);
    return nullptr;
}

} // namespace StreamPackage
} // namespace Orvex
