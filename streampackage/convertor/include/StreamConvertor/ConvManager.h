#ifndef ORVEX_STREAMCONVERTOR_CONVMANAGER_H
#define ORVEX_STREAMCONVERTOR_CONVMANAGER_H

#include "Component/Component.h"
#include "Memory/Packet.h"
#include "StreamConvertor/Buffer.h"
#include "StreamConvertor/StreamConv.h"
#include "StreamPackage/StreamPackage.h"
#include "StreamParser/ParserComponents.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Orvex {
namespace StreamConvertor {

template <class T>
class CSingleTon
{
public:
    static T* instance()
    {
        static T object;
        return &object;
    }

protected:
    CSingleTon() = default;
    virtual ~CSingleTon() = default;
};

enum ConvResult : int
{
    convOk = 0,
    convNone = 1,
    convNoConverter = 2,
    convFailed = 4,
    convNoMemory = 9,
    convNotOpen = 13,
};

struct ConvContext
{
    int parser = 0;
    std::unique_ptr<uint8_t[]> output; // program- and transport-stream converters only
    std::unique_ptr<IStreamConv> converter;
    ConvStreamCallback callback = nullptr;
    int32_t convType = -1;
    void* owner = nullptr;
    int mode = 0; // 1 file or delegate, 2 stream
};

// A context of the component path ("ts_new", "ps_new"): the "StreamParser" component cuts the
// pushed bytes into frames and the "StreamPackage" component packages each one.
struct ConvComponentContext
{
    Component::TComPtr<StreamParser::IStreamParser> parser;
    std::unique_ptr<IStreamConv> converter;
    Component::TComPtr<StreamPackage::IStreamPackage> packager;
    int32_t convType = -1;
    Memory::CBuffer input;
    int mode = 0;
    // Audio that is neither AAC nor MPEG audio goes out as MPEG audio at 16000 Hz.
    std::unique_ptr<CAudioToMpeg2> mpeg;
    bool mpegFailed = false;
    int64_t audioNext = 0; // stamp (90 kHz) of the next audio the transcoder gives
    // Each frame is packaged here first; packaged bytes wait in pending until a caller's
    // packet has room for them, so that no frame is lost to a small packet.
    Memory::CPacket scratch;
    std::vector<uint8_t> pending;
    size_t pendingAt = 0;
};

class CStreamConvManager : public CSingleTon<CStreamConvManager>
{
    friend class CSingleTon<CStreamConvManager>;

public:
    static constexpr int kParserBuffer = 1 << 20;
    static constexpr int kOutputBuffer = 0x100000;

    int start() { return 0; }
    int end() { return 0; }

    IStreamConv* createConv(int type);
    int openToFile(int type, const char* target, ConvContext** out, int64_t preHeader);
    int openToProc(int type, ConvOutputProc proc, void* owner, ConvContext** out, int64_t preHeader);
    int openToStream(int sourceKind, int type, ConvStreamCallback callback, void* owner, ConvContext** out);
    int inputData(ConvContext* ctx, const void* data, int length);
    int finish(ConvContext* ctx);
    int getIndexInfo(ConvContext* ctx, StreamPackage::PackageIndexInfo* info);
    int setKey(ConvContext* ctx, int kind, const void* key, int length);
    int setErrorProc(ConvErrorProc proc, void* owner, ConvContext* ctx);
    int setConvertMode(ConvContext* ctx, int64_t value);
    int64_t getOption(ConvContext* ctx, const char* key);
    int destroyContext(ConvContext* ctx);
    int setRtpParam(ConvContext* ctx, const char* key, int64_t value);
    int getRtpParam(ConvContext* ctx, const char* key, int64_t* value);
    int setRtpData(ConvContext* ctx, const char* key, const void* data, int length);
    int getRtpData(ConvContext* ctx, const char* key, void* buffer, unsigned* length);

    // Component path, types 15 ("ts") and 16 ("ps").
    int openComponentStream(int type, ConvComponentContext** out);
    int putData(ConvComponentContext* ctx, const void* data, int length);
    // Parses what was put, packages every frame and fills the caller's packet (from its start,
    // its size set to the bytes given); bytes beyond its capacity come with the next call.
    int fillPacket(ConvComponentContext* ctx, Memory::CPacket& packet);
    int releaseComponentContext(ConvComponentContext* ctx);

    // Turns a parser record into the converters' descriptor; false for records that are skipped.
    static bool describe(const SP_FrameInfo& frame, ConvFrameInfo& info);

private:
    CStreamConvManager() = default;
    int makeContext(int type, int streamType, std::unique_ptr<ConvContext>& ctx);
    void drain(ConvContext* ctx);
};

} // namespace StreamConvertor
} // namespace Orvex

#endif
