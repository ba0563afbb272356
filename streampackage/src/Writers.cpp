// Writer types to writers. A writer issue adds its rows here.
#include <new>

#include "StreamPackage/DavPacket.h"
#include "StreamPackage/Mp4Packet.h"
#include "StreamPackage/StreamPackage.h"

namespace Orvex {
namespace StreamPackage {

namespace {

CPackage* makeDav(int, const PackageCreateParam* param)
{
    return new (std::nothrow) CDavPacket(param);
}

CPackage* makeMp4(int type, const PackageCreateParam* param)
{
    return new (std::nothrow) CMp4Packet(type, param);
}

const struct
{
    int type;
    PackageCreator create;
} kWriters[] = {
    {packageMp4, &makeMp4},       {package3gp, &makeMp4},   {packageMov, &makeMp4},   {packageMp464, &makeMp4},
    {packageMov64, &makeMp4},     {packageMp4NoSeek, &makeMp4}, {packageDav, &makeDav},
};

} // namespace

CPackage* makeWriter(int type, const PackageCreateParam* param)
{
    for (const auto& w : kWriters)
        if (w.type == type)
            return w.create(type, param);
    return nullptr;
}

} // namespace StreamPackage
} // namespace Orvex
