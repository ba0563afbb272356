/*
 * Turns incoming stream data into another container along two routes. On the first, makeContext
 * pairs a parser with a converter picked by type number, one of the three open calls settles where
 * the result goes, and inputData pushes bytes into the parser and drains the finished frames
 * through the converter. There, finish flushes the last frame and destroyContext frees everything,
 * in that order. On the component route, putData only queues bytes, while fillPacket parses,
 * transcodes sound where needed and hands out packed bytes as the caller's packet has room. In
 * both kinds of context a mode of 0 means not opened, and data is refused.
 */
#include "StreamConvertor/ConvManager.h"
#include "StreamConvertor/ConvToPs.h"
#include "StreamConvertor/ConvToTs.h"

#include <cstring>
#include <new>

namespace Orvex {
namespace StreamConvertor {

namespace {

// Lists the types that createConv builds as CMP4StreamConv. A type added there belongs here too,
// because openToFile and openToProc replace preHeader with 0 for a type that is not listed.
bool isMp4Type(int type)
{
    return type == 3 || type == 10 || type == 17 || type == 18 || type == 19;
}

// A null result covers a null context, a missing converter and a converter that is not file based.
// makeContext reads it as the sign that the context needs an output buffer of its own.
CFileStreamConv* fileConv(ConvContext* ctx)
{
    return ctx && ctx->converter ? dynamic_cast<CFileStreamConv*>(ctx->converter.get()) : nullptr;
}

CMP4StreamConv* mp4Conv(ConvContext* ctx)
{
    return ctx && ctx->converter ? dynamic_cast<CMP4StreamConv*>(ctx->converter.get()) : nullptr;
}

} // namespace

// The caller owns the result. Null means either an unknown type or a failed allocation, and
// makeContext reports both as convNoConverter.
IStreamConv* CStreamConvManager::createConv(int type)
{
    switch (type) {
    case 3: return new (std::nothrow) CMP4StreamConv(type, StreamPackage::packageMp4);
    case 10: return new (std::nothrow) CMP4StreamConv(type, StreamPackage::packageMp4NoSeek);
    case 17: return new (std::nothrow) CMP4StreamConv(type, StreamPackage::packageMov);
    case 18: return new (std::nothrow) CMP4StreamConv(type, StreamPackage::packageMp464);
    case 19: return new (std::nothrow) CMP4StreamConv(type, StreamPackage::packageMov64);
    case 6:
    case 9: return new (std::nothrow) CFLVStreamConv(type);
    case 7:
    case 8: return new (std::nothrow) CASFStreamConv(type);
    case 11:
    case 12: return new (std::nothrow) CDAVStreamConv(type);
    case 13:
    case 14: return new (std::nothrow) CAVIStreamConv(type);
    case 20: return new (std::nothrow) CWAVStreamConv();
    case 21:
    case 22: return new (std::nothrow) CQZPSStreamConv(type);
    case 0:
    case 15: return new (std::nothrow) CConvToTS;
    case 1:
    // If the inner allocation fails, CConvToPS is still built around a null packaging, and its
    // convert then answers -1 for each frame.
    case 16: return new (std::nothrow) CConvToPS(new (std::nothrow) CStdPSPackaging);
    case 4: return new (std::nothrow) CConvToPS(new (std::nothrow) CGDPSPackaging);
    case 5: return new (std::nothrow) CConvToPS(new (std::nothrow) CGAYSPackaging);
    case 2: return new (std::nothrow) CRtpStreamConv;
    default: return nullptr;
    }
}

// Builds everything the open calls share but leaves mode alone, so the caller sets it once its own
// steps have succeeded. When a later step fails, the context goes through destroyContext, because
// the parser handle has to be given back with SP_Destroy.
int CStreamConvManager::makeContext(int type, int streamType, std::unique_ptr<ConvContext>& ctx)
{
    ctx.reset(new (std::nothrow) ConvContext);
    if (!ctx)
        return convNoMemory;
    // A negative streamType leaves it to the parser to recognise the format from the data; zero or
    // more names the format up front.
    ctx->parser = streamType >= 0 ? SP_CreateStreamParserOfType(streamType, kParserBuffer)
                                  : SP_CreateStreamParser(kParserBuffer);
    // The other methods test the handle for non-zero only. A negative error value left in place
    // would look like a live parser to them, so it is set to 0.
    if (ctx->parser <= 0) {
        ctx->parser = 0;
        return convFailed;
    }
    ctx->converter.reset(createConv(type));
    if (!ctx->converter) {
        destroyContext(ctx.release());
        return convNoConverter;
    }
    ctx->convType = type;
    // For file converters output stays null, and drain relies on that to tell who delivers the
    // converted bytes.
    if (!fileConv(ctx.get())) {
        // Converters that packetise themselves deliver through the context's buffer.
        ctx->output.reset(new (std::nothrow) uint8_t[kOutputBuffer]);
        if (!ctx->output) {
            destroyContext(ctx.release());
            return convNoMemory;
        }
    }
    return convOk;
}

// The caller's pointer is written on success only; on failure the context is already freed and
// there is nothing to destroy. With convOk the caller owns the context and ends it with finish and
// destroyContext.
int CStreamConvManager::openToFile(int type, const char* target, ConvContext** out, int64_t preHeader)
{
    if (!target || !out)
        return convFailed;
    std::unique_ptr<ConvContext> ctx;
    int rc = makeContext(type, -1, ctx);
    if (rc != convOk)
        return rc;
    CFileStreamConv* conv = fileConv(ctx.get());
    // Types whose converter is not file based, such as the transport and program stream ones, end
    // here with convFailed, as do file converters that can only write to a stream.
    if (!conv || conv->isStreamOutput() || conv->open(target, isMp4Type(type) ? preHeader : 0) != 0) {
        destroyContext(ctx.release());
        return convFailed;
    }
    ctx->mode = 1;
    *out = ctx.release();
    return convOk;
}

// Works like openToFile, but the bytes go to proc. The procedure is installed before open is
// called with a null target, so it is already in place for whatever open writes.
int CStreamConvManager::openToProc(int type, ConvOutputProc proc, void* owner, ConvContext** out, int64_t preHeader)
{
    if (!out || !proc)
        return convFailed;
    std::unique_ptr<ConvContext> ctx;
    int rc = makeContext(type, -1, ctx);
    if (rc != convOk)
        return rc;
    CFileStreamConv* conv = fileConv(ctx.get());
    if (!conv || conv->isStreamOutput() || conv->setOutputProc(proc, owner) != 0
        || conv->open(nullptr, isMp4Type(type) ? preHeader : 0) != 0) {
        destroyContext(ctx.release());
        return convFailed;
    }
    ctx->mode = 1;
    *out = ctx.release();
    return convOk;
}

// Takes two kinds of converter: file based ones that report stream output, which get the callback
// through openStream, and those that fill the context's buffer, for which drain makes the call.
int CStreamConvManager::openToStream(int sourceKind, int type, ConvStreamCallback callback, void* owner, ConvContext** out)
{
    if (!out || !callback)
        return convFailed;
    std::unique_ptr<ConvContext> ctx;
    // Only source kind 20 is passed on as a fixed parser type; for the other kinds the parser
    // finds the format itself.
    int rc = makeContext(type, sourceKind == 20 ? 20 : -1, ctx);
    // An unknown type is folded into convFailed here, whereas openToFile and openToProc pass
    // convNoConverter through.
    if (rc != convOk)
        return rc == convNoMemory ? convNoMemory : convFailed;
    ctx->callback = callback;
    ctx->owner = owner;
    CFileStreamConv* conv = fileConv(ctx.get());
    if (conv ? (!conv->isStreamOutput() || conv->openStream(callback, owner) != 0) : !ctx->output) {
        destroyContext(ctx.release());
        return convFailed;
    }
    ctx->mode = 2;
    *out = ctx.release();
    return convOk;
}

// Translates a parser frame into the record converters take. False means the frame is to be
// skipped: its status is neither 0 nor 2, or it is neither video (type 1) nor audio (type 2).
bool CStreamConvManager::describe(const SP_FrameInfo& f, ConvFrameInfo& info)
{
    if (f.frameStatus != 0 && f.frameStatus != 2)
        return false;
    if (f.frameType != 1 && f.frameType != 2)
        return false;
    // Fields that do not apply to the frame's kind stay zero. Only key frames carry rate, width
    // and height, so a converter has to remember them from the last key frame, as the program
    // stream packagings do.
    std::memset(&info, 0, sizeof info);
    info.encodeType = f.encodeType;
    info.timeStamp = f.timeStamp;
    info.dateTime[0] = f.year;
    info.dateTime[1] = f.month;
    info.dateTime[2] = f.day;
    info.dateTime[3] = f.hour;
    info.dateTime[4] = f.minute;
    info.dateTime[5] = f.second;
    info.dateTime[6] = f.millisecond;
    info.companyType = f.tpCompanyType;
    info.streamHeaderLength = f.tpStreamHeaderLen;
    if (f.frameType == 1) {
        switch (f.frameSubType) {
        case 0:
        case 8:
        case 18:
            info.kind = convVideoKey;
            info.frameRate = f.frameRate;
            info.width = f.width;
            info.height = f.height;
            break;
        case 2: info.kind = convVideoB; break;
        default: info.kind = convVideo; break;
        }
        info.deinterlace = f.deinterlace;
    } else {
        info.kind = convAudio;
        info.sampleRate = f.samplesPerSec;
        info.bitsPerSample = f.bitsPerSample;
        info.channels = f.channels;
        info.bitRate = f.audioBitRate;
    }
    return true;
}

// Converts the frames the parser has ready until it reports no more. A frame the converter
// refuses, such as a picture before the first key frame, is dropped and the loop goes on, so the
// refusal does not show in the result of inputData.
void CStreamConvManager::drain(ConvContext* ctx)
{
    SP_FrameInfo frame;
    while (SP_GetNextFrame(ctx->parser, &frame) == 0) {
        ConvFrameInfo info;
        if (!describe(frame, info))
            continue;
        // Set anew for each frame, because the converter takes it as the room available and
        // replaces it with the length written. Without the reset, a short frame would shrink the
        // room for the next one.
        int outLength = kOutputBuffer;
        // The same buffer serves the next frame, so a callback has to be finished with the bytes,
        // or have copied them, when it returns.
        const int rc = ctx->converter->convert(ctx->output.get(), &outLength, frame.frameBody, frame.frameBodyLen, info);
        // Converters with an output buffer of the manager's deliver through it.
        if (rc == 0 && ctx->output && outLength > 0 && ctx->mode == 2 && ctx->callback)
            ctx->callback(ctx->output.get(), outLength, ctx->owner);
    }
}

// Conversion runs inside this call, so the callback for buffered converters fires before it
// returns. One call may yield no frame or several, depending on where the data was cut.
int CStreamConvManager::inputData(ConvContext* ctx, const void* data, int length)
{
    if (!ctx || !data || length <= 0 || !ctx->converter)
        return convFailed;
    if (ctx->mode == 0)
        return convNotOpen;
    const int rc = SP_InputData(ctx->parser, data, length);
    // 15: the format is not recognised yet and the parser keeps the bytes.
    if (rc != 0 && rc != 15)
        return convFailed;
    drain(ctx);
    return convOk;
}

// Ends the output but frees nothing; destroyContext still has to follow. A null context gives
// convNone.
int CStreamConvManager::finish(ConvContext* ctx)
{
    if (!ctx)
        return convNone;
    // The frame still held by the parser is converted before the container is closed.
    if (ctx->parser && ctx->converter) {
        SP_Flush(ctx->parser);
        drain(ctx);
    }
    if (CFileStreamConv* conv = fileConv(ctx))
        conv->finish();
    return convOk;
}

// For a converter that is not file based the answer is convOk and info is left as it was, so the
// caller should clear it beforehand.
int CStreamConvManager::getIndexInfo(ConvContext* ctx, StreamPackage::PackageIndexInfo* info)
{
    if (!ctx || !info)
        return convNone;
    CFileStreamConv* conv = fileConv(ctx);
    return conv ? conv->getIndexInfo(info) : convOk;
}

// The key goes to the parser, not to the converter. Frames drained by earlier inputData calls are
// already converted, so a key has to be set before the data it belongs to.
int CStreamConvManager::setKey(ConvContext* ctx, int kind, const void* key, int length)
{
    if (!ctx || !key)
        return convNone;
    if (ctx->parser)
        SP_SetDecryptKey(ctx->parser, kind, key, length);
    return convOk;
}

// Takes effect for the MP4 family only; other converters accept the call and ignore it, so convOk
// does not prove that proc was installed.
int CStreamConvManager::setErrorProc(ConvErrorProc proc, void* owner, ConvContext* ctx)
{
    if (!ctx)
        return convNone;
    if (CMP4StreamConv* conv = mp4Conv(ctx))
        conv->setErrorProc(proc, owner);
    return convOk;
}

int CStreamConvManager::setConvertMode(ConvContext* ctx, int64_t value)
{
    if (!ctx)
        return convNone;
    if (CMP4StreamConv* conv = mp4Conv(ctx))
        conv->setConvertMode(value);
    return convOk;
}

// Only "filecount" on an MP4 converter yields a count. Another key or converter gives 0, and a
// null context gives the status convNone in place of a count.
int64_t CStreamConvManager::getOption(ConvContext* ctx, const char* key)
{
    if (!ctx)
        return convNone;
    CMP4StreamConv* conv = mp4Conv(ctx);
    if (conv && key && std::strcmp(key, "filecount") == 0)
        return conv->fileCount();
    return 0;
}

// Does not convert what the parser still holds; without an earlier finish that last frame is lost.
int CStreamConvManager::destroyContext(ConvContext* ctx)
{
    if (!ctx)
        return convNone;
    if (ctx->parser)
        SP_Destroy(ctx->parser);
    // Dropped by hand so that the converter goes while the rest of the context, its output buffer
    // included, still exists.
    ctx->converter.reset();
    delete ctx;
    return convOk;
}

namespace {

CRtpStreamConv* rtpConv(ConvContext* ctx)
{
    return ctx && ctx->converter ? dynamic_cast<CRtpStreamConv*>(ctx->converter.get()) : nullptr;
}

// Points into p, so the result is good only as long as p is. One key differs by direction:
// packet_rtp_all_output_flag when reading, package_rtp_all_output_flag when writing. The other six
// are spelled the same both ways.
uint32_t* rtpField(StreamPackage::RtpPackageParam& p, const char* key, bool reading)
{
    if (std::strcmp(key, "package_rtp_payload_type") == 0)
        return &p.payloadType;
    if (std::strcmp(key, "package_rtp_sequence_number") == 0)
        return &p.sequenceNumber;
    if (std::strcmp(key, "package_rtp_ssrc") == 0)
        return &p.ssrc;
    if (std::strcmp(key, "package_rtp_timestamp") == 0)
        return &p.timestamp;
    if (std::strcmp(key, "package_rtp_max_packet_length") == 0)
        return &p.maxPacketLength;
    if (std::strcmp(key, "package_rtp_audio_sample") == 0)
        return &p.audioSampleRate;
    if (std::strcmp(key, reading ? "packet_rtp_all_output_flag" : "package_rtp_all_output_flag") == 0)
        return &p.outputAllFlag;
    return nullptr;
}

// Reads the writer's parameter record; 0, or 4 when that fails.
int readRtp(CRtpStreamConv* conv, StreamPackage::RtpPackageParam& p)
{
    // The record carries its own size, which has to be filled in after the clearing and before the
    // call. The separate size variable comes back from the writer, and 0 there counts as failure.
    std::memset(&p, 0, sizeof p);
    p.size = sizeof p;
    unsigned size = sizeof p;
    return StreamPackage::getPackageParam(conv->writer(), 0, &p, &size) == 0 && size != 0 ? 0 : 4;
}

// Has to differ from convOk and convFailed, the two statuses openRtp can return, since callers
// tell them apart by this value alone.
constexpr int kGoOn = -1;

// Common start of the RTP parameter calls: kGoOn with conv and p filled in, else the status to return
// (a converter that is not RTP takes the call and ignores it).
int openRtp(ConvContext* ctx, CRtpStreamConv*& conv, StreamPackage::RtpPackageParam& p)
{
    if (!ctx->converter)
        return convFailed;
    conv = rtpConv(ctx);
    if (!conv)
        return convOk;
    return readRtp(conv, p) != 0 ? convFailed : kGoOn;
}

// The byte block a data key names, or false for a key that is not one.
bool rtpDataField(StreamPackage::RtpPackageParam& p, const char* key, const uint8_t**& data, uint32_t*& length)
{
    if (std::strcmp(key, "package_rtp_custom_data") == 0) {
        data = &p.customData;
        length = &p.customLength;
        return true;
    }
    if (std::strcmp(key, "package_rtp_extension_data") == 0) {
        data = &p.extensionData;
        length = &p.extensionLength;
        return true;
    }
    return false;
}

} // namespace

// Reads the whole record, changes one field and writes the record back, so the other settings keep
// their values. An unknown key returns convOk without writing. The value is cut to 32 bits:
// 0x100000001 is stored as 1.
int CStreamConvManager::setRtpParam(ConvContext* ctx, const char* key, int64_t value)
{
    if (!ctx || !key)
        return convNone;
    CRtpStreamConv* conv = nullptr;
    StreamPackage::RtpPackageParam p;
    if (const int status = openRtp(ctx, conv, p); status != kGoOn)
        return status;
    uint32_t* field = rtpField(p, key, false);
    if (!field)
        return convOk;
    *field = static_cast<uint32_t>(value);
    return StreamPackage::setPackageParam(conv->writer(), 0, &p, sizeof p) == 0 ? convOk : convFailed;
}

// With an unknown key or a converter that is not RTP the result is convOk and *value is untouched,
// so the caller should preset it.
int CStreamConvManager::getRtpParam(ConvContext* ctx, const char* key, int64_t* value)
{
    if (!ctx || !key || !value)
        return convNone;
    CRtpStreamConv* conv = nullptr;
    StreamPackage::RtpPackageParam p;
    if (const int status = openRtp(ctx, conv, p); status != kGoOn)
        return status;
    if (uint32_t* field = rtpField(p, key, true))
        *value = static_cast<int64_t>(*field);
    return convOk;
}

// Same read, change and write back as setRtpParam. Only the caller's pointer is put into the
// record, no bytes are copied here, and a negative length is stored as 0.
int CStreamConvManager::setRtpData(ConvContext* ctx, const char* key, const void* data, int length)
{
    if (!ctx || !key)
        return convNone;
    CRtpStreamConv* conv = nullptr;
    StreamPackage::RtpPackageParam p;
    if (const int status = openRtp(ctx, conv, p); status != kGoOn)
        return status;
    const uint8_t** field = nullptr;
    uint32_t* fieldLength = nullptr;
    if (!rtpDataField(p, key, field, fieldLength))
        return convOk;
    *field = static_cast<const uint8_t*>(data);
    *fieldLength = length > 0 ? static_cast<uint32_t>(length) : 0;
    return StreamPackage::setPackageParam(conv->writer(), 0, &p, sizeof p) == 0 ? convOk : convFailed;
}

// On entry *length is the room in buffer, on return the number of bytes stored for the key.
int CStreamConvManager::getRtpData(ConvContext* ctx, const char* key, void* buffer, unsigned* length)
{
    if (!ctx || !key || !buffer || !length)
        return convNone;
    CRtpStreamConv* conv = nullptr;
    StreamPackage::RtpPackageParam p;
    if (const int status = openRtp(ctx, conv, p); status != kGoOn)
        return status;
    const uint8_t** field = nullptr;
    uint32_t* fieldLength = nullptr;
    if (!rtpDataField(p, key, field, fieldLength))
        return convOk;
    const uint8_t* src = *field;
    const uint32_t n = *fieldLength;
    // Data is never cut to fit. With 20 bytes stored and room for 16, nothing is copied and
    // *length becomes 0, which looks the same to the caller as no data.
    if (n > *length) {
        *length = 0;
        return convOk;
    }
    if (n && src)
        std::memcpy(buffer, src, n);
    *length = n;
    return convOk;
}

// ---- component path ----

namespace {

typedef Infra::flex_string<char> Key;

int64_t mapValue(StreamParser::FrameInfoMap& map, const char* key)
{
    return map[Key(key)];
}

// The map's audio encode type as the frame records number it; 0 for the others.
int recordAudioEncode(int64_t mapEncode)
{
    // Codes 1 to 3 are equal in both numberings, but the rest move, such as 27 to 13, so a map
    // code must not reach the transcoder untranslated.
    switch (mapEncode) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 21: return 7;
    case 27: return 13;
    case 28: return 14;
    case 30: return 16;
    case 31: return 22;
    case 33: return 26;
    case 38: return 31;
    case 39: return 32;
    case 40: return 33;
    default: return 0;
    }
}

// Sound in these two encodings goes to the packager as it is; other sound is transcoded first and
// then labelled with kMapMpegAudio.
const int64_t kMapAac = 33;
const int64_t kMapMpegAudio = 38;

} // namespace

// Accepts type 15 for a transport stream and 16 for a program stream. As with the other open
// calls, *out is written on success only.
int CStreamConvManager::openComponentStream(int type, ConvComponentContext** out)
{
    if (!out || (type != 15 && type != 16))
        return convFailed;
    std::unique_ptr<ConvComponentContext> ctx(new (std::nothrow) ConvComponentContext);
    if (!ctx)
        return convNoMemory;
    ctx->parser = Component::createComponentObject<StreamParser::IStreamParser>(
        Key("UNKNOWN"), Component::localClassID, Component::localServerInfo);
    ctx->converter.reset(createConv(type));
    ctx->packager = Component::createComponentObject<StreamPackage::IStreamPackage>(
        Key(type == 15 ? "ts" : "ps"), Component::localClassID, Component::localServerInfo);
    ctx->scratch = Memory::CPacket(kOutputBuffer, 0);
    // The parts are checked together, so the context may be half built at this point;
    // releaseComponentContext copes with empty members.
    if (!ctx->parser || !ctx->converter || !ctx->packager || !ctx->scratch.valid()) {
        releaseComponentContext(ctx.release());
        return convFailed;
    }
    ctx->convType = type;
    ctx->mode = 2;
    *out = ctx.release();
    return convOk;
}

// Only queues the bytes. Nothing is parsed until fillPacket runs, so bad data does not show up
// here.
int CStreamConvManager::putData(ConvComponentContext* ctx, const void* data, int length)
{
    if (!ctx || !data || length <= 0)
        return convFailed;
    if (ctx->mode == 0)
        return convNotOpen;
    if (ctx->input.putbuffer(data, uint32_t(length)) != uint32_t(length))
        return convNoMemory;
    return convOk;
}

// Parses what putData queued, packs the frames onto pending and moves as much of that as fits into
// packet. What is left waits for the next call, so the caller repeats until the packet comes back
// empty; that too is convOk.
int CStreamConvManager::fillPacket(ConvComponentContext* ctx, Memory::CPacket& packet)
{
    if (!ctx)
        return convFailed;
    if (ctx->mode == 0)
        return convNotOpen;
    if (!packet.valid())
        return convFailed;
    // Remembered for the end of the loop. The parser is asked for frames even when nothing new was
    // queued.
    const bool fed = ctx->input.size() > 0;
    if (fed)
        ctx->parser->inputData(ctx->input.getBuffer(), int(ctx->input.size()));
    StreamParser::FrameInfoMap map;
    StreamParser::ParserDataPtr data;
    while (ctx->parser->getNextFrame(map, data)) {
        const int64_t header = mapValue(map, "headerlen");
        const int64_t body = mapValue(map, "framebodylen");
        const uint8_t* start = data->getData();
        // The frame has to lie inside its data block: a headerlen of 4 and a framebodylen of 100
        // need at least 104 bytes. One that does not is skipped and the loop goes on.
        if (!start || header < 0 || body <= 0 || header + body > data->getLength())
            continue;
        const uint8_t* bytes = start + header;
        int length = int(body);
        const int64_t encode = mapValue(map, "encodetype");
        // Frame type 65 is sound. Pictures and the two encodings above skip this block and reach
        // the packager with their map unchanged.
        if (mapValue(map, "frametype") == 65 && encode != kMapAac && encode != kMapMpegAudio) {
            // The transcoder is opened once, from the format of the first frame that needs it. A
            // failure is remembered, so later sound of this kind is dropped without another try
            // while pictures continue.
            if (!ctx->mpeg && !ctx->mpegFailed) {
                std::unique_ptr<CAudioToMpeg2> path(new (std::nothrow) CAudioToMpeg2);
                if (path && path->create() == 1 &&
                    path->open(recordAudioEncode(encode), int(mapValue(map, "samplespersec")),
                               int(mapValue(map, "bitspersample")), int(mapValue(map, "channels")), 16000) == 1) {
                    ctx->mpeg = std::move(path);
                    // The sound starts with the picture before it; the transcoder's output sounds late.
                    int64_t clock = 0;
                    ctx->packager->getOption("package_video_pts", &clock);
                    const int64_t delay = ctx->mpeg->delay90k();
                    // Kept from going below zero: a picture clock of 90000 and a delay of 5000
                    // start the sound at 85000, while a clock of 3000 starts it at 0.
                    ctx->audioNext = clock > delay ? clock - delay : 0;
                } else {
                    ctx->mpegFailed = true;
                }
            }
            const uint8_t* out = nullptr;
            int n = 0;
            if (!ctx->mpeg || ctx->mpeg->convert(bytes, length, &out, &n) != 1 || n <= 0)
                continue;
            // Stamped by the samples before it, not by when the transcoder had a frame ready.
            ctx->packager->setOption("package_audio_pts", ctx->audioNext);
            // Each 288 bytes are one frame of 1152 samples, which at 16000 Hz last 72 ms or 6480
            // ticks of 90 kHz. So 576 bytes add 2 * 103680 / 16 = 12960. The numbers hold only for
            // the output rate of 16000 passed to open.
            ctx->audioNext += int64_t(n / 288) * 103680 / 16;
            // The map must now describe the transcoder's output instead of the source frame.
            // headerlen is 0 because the new bytes start directly with the payload.
            map[Key("encodetype")] = kMapMpegAudio;
            map[Key("headerlen")] = 0;
            map[Key("framedatalen")] = n;
            map[Key("samplespersec")] = 16000;
            bytes = out;
            length = n;
        }
        // The writers take the packet's size on entry as their room.
        ctx->scratch.resize(ctx->scratch.capacity());
        if (!ctx->packager->inputFrameToPacket(bytes, length, map, ctx->scratch))
            continue;
        // Copied out at once, since the next frame overwrites scratch.
        const uint8_t* made = ctx->scratch.getBuffer();
        ctx->pending.insert(ctx->pending.end(), made, made + ctx->scratch.size());
    }
    // The frames handed out may point into the input: it is emptied only now, its memory kept.
    if (fed)
        ctx->input.resize(0);
    // append reports how many bytes it took, and pendingAt moves on by that much. With 10000 bytes
    // pending and room for 4096, three calls hand out 4096, 4096 and 1808 bytes if no new frames
    // arrive.
    packet.resize(0);
    const size_t left = ctx->pending.size() - ctx->pendingAt;
    const size_t n = packet.append(ctx->pending.data() + ctx->pendingAt, left);
    ctx->pendingAt += n;
    // pending is emptied only when all of it has been handed out; clearing it sooner would lose
    // bytes, and pendingAt has to return to 0 with it.
    if (ctx->pendingAt == ctx->pending.size()) {
        ctx->pending.clear();
        ctx->pendingAt = 0;
    }
    return convOk;
}

// Bytes still in pending are dropped, so the caller has to collect them with fillPacket
// beforehand.
int CStreamConvManager::releaseComponentContext(ConvComponentContext* ctx)
{
    if (!ctx)
        return convNone;
    ctx->input.clear();
    ctx->packager.reset();
    ctx->converter.reset();
    ctx->parser.reset();
    delete ctx;
    return convOk;
}

} // namespace StreamConvertor
} // namespace Orvex
