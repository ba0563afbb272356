#ifndef ORVEX_STREAMCONVERTOR_CONVMANAGER_H
#define ORVEX_STREAMCONVERTOR_CONVMANAGER_H

#include "StreamConvertor/StreamConv.h"

#include <cstdint>
#include <memory>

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
