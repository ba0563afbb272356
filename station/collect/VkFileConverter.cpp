/*
 * Converts one source file to MP4 by letting the play engine push frames through callbacks while
 * Convert waits on a semaphore. Pictures take one of two routes: the demux callback hands the
 * coded bytes straight to the MP4 writer, until a size mismatch sets m_reencode and the decode
 * callback scales and encodes them instead. Sound comes from the decode callback on both routes.
 * m_feedLock guards the writer, encoders and buffers shared by these callbacks and Convert. The
 * end must run in order: set m_stop under the lock, flush the encoders, then Close.
 */
#include "VkFileConverter.h"

#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstring>

#include "Component/Factory.h"
#include "Component/ServerInfo.h"
#include "Infra/File.h"
#include "StreamConvertor/AacEncoder.h"
#include "StreamConvertor/Components.h"
#include "picscale/PicScale.h"
#include "vidrel/PlayApi.h"
#include "x264enc/X264Enc.h"

using Orvex::StreamPackage::FrameInfoMap;

namespace {

constexpr int kPathBytes = 512;  // terminating zero included
constexpr size_t kAacOutBytes = 1048576;
constexpr int kAdtsHeaderBytes = 7;
constexpr size_t kHeldAudioFrames = 1024;  // about 20 s at 48 kHz before a first picture
constexpr int kAacFrameSamples = 1024;

void Console(const char *line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// The packager's codes for the engine's video encode types; 0 for none.
int PackageEncodeType(int engineType)
{
    // Engine types 2 and 4 share the packager's code 2, the same one PutVideo gives for the H.264
    // encoded here.
    switch (engineType) {
    case 1: return 1;
    case 2:
    case 4: return 2;
    case 3: return 3;
    default: return 0;
    }
}

qint64 FileSize(const char *path)
{
    Orvex::Infra::FileEntryInfo info;
    std::memset(&info, 0, sizeof info);
    return Orvex::Infra::CFile::stat(path, &info) ? qint64(info.size) : -1;
}

// Length of the ADTS frame at data, 0 when no whole frame starts there.
int AdtsFrameLength(const unsigned char *data, int available)
{
    // The mask 0xF6 skips the MPEG version bit and the CRC bit, so 0xF1 and 0xF9 both pass as a
    // second byte, while the sync bits must be set and the layer bits zero.
    if (available < kAdtsHeaderBytes || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0)
        return 0;
    // The 13-bit length is spread over three bytes and counts the header too. With low bits 0 in
    // data[3], 0x2E in data[4] and 0x7F in data[5] it is 46 * 8 + 3 = 371.
    const int length = ((data[3] & 3) << 11) | (data[4] << 3) | (data[5] >> 5);
    return length >= kAdtsHeaderBytes && length <= available ? length : 0;
}

} // namespace

// Without an owner semaphore the converter waits on its own, which the end-of-file callback alone
// releases.
VkFileConverter::VkFileConverter(QSemaphore *wake) : m_wake(wake ? wake : &m_ownWake)
{
    Orvex::StreamPackage::registerFactories();
    Orvex::StreamConvertor::registerFactories();
}

VkFileConverter::~VkFileConverter()
{
    m_package = PackagePtr();
}

// Blocks the calling thread until the source ends or the owner releases the semaphore. A width or
// height of 0 keeps the source size. The result is the size of whatever file is at target, or -1
// when there is none, on the failure paths as well; IsFinished tells whether the end of the source
// was reached.
qint64 VkFileConverter::Convert(const QString &source, const QString &target, int width, int height)
{
    char src[kPathBytes] = {0}, dst[kPathBytes] = {0};
    const QByteArray source8 = QFile::encodeName(source), target8 = QFile::encodeName(target);

    m_stop = false;
    m_finished = false;
    m_reencode = false;
    m_videoInWriter = false;
    m_heldAudio.clear();
    m_droppedAudioFrames = 0;
    m_srcWidth = m_srcHeight = 0;
    m_dstWidth = width;
    m_dstHeight = height;
    // When both the end callback and the owner released the semaphore in an earlier run, one of
    // the two permits is left. It would let the acquire below return before this source has been
    // read.
    m_wake->tryAcquire(m_wake->available());
    Console("[StreamConvertor] : Choose Scaler Mode! \n");

    // A cut path would name another file.
    if (source8.size() >= kPathBytes || target8.size() >= kPathBytes) {
        Console("[Error] : File Path Too Long! \n");
        return FileSize(target8.constData());
    }
    // At most 511 bytes are copied into the zero-filled 512, so a terminating zero always remains.
    std::memcpy(src, source8.constData(), size_t(source8.size()));
    std::memcpy(dst, target8.constData(), size_t(target8.size()));

    m_package = Orvex::Component::createComponentObject<Orvex::StreamPackage::IFilePackage>(
        Orvex::Infra::flex_string<char>("MP4"), Orvex::Component::localClassID, Orvex::Component::localServerInfo);
    if (!m_package) {
        Console("[Error] : Create PackageHandle Failed! \n");
        return FileSize(dst);
    }
    if (!m_package->open(dst)) {
        Console("[Error] : Open dstFile Failed! \n");
        m_package = PackagePtr();
        return FileSize(dst);
    }
    // From here on the target is open, so each failure has to close the package before the size is
    // read. fileOpen is true once PLAY_OpenFile has succeeded.
    const auto failAfterPackage = [&](const char *line, bool fileOpen) {
        if (fileOpen)
            PLAY_CloseFile(m_port);
        if (line)
            Console(line);
        m_package->close();
        m_package = PackagePtr();
        return FileSize(dst);
    };
    if (!PLAY_GetFreePort(&m_port))
        return failAfterPackage(nullptr, false);
    if (!PLAY_OpenFile(m_port, src))
        return failAfterPackage("[Error] : PLAY_OpenFile Failed! \n", false);
    // The callbacks are set before PLAY_Play, so that no frame from the start of the file goes by
    // unseen.
    if (!PLAY_SetFileEndCallBack(m_port, &VkFileConverter::OnFileEndCallback, this))
        return failAfterPackage("[Error] : PLAY_SetFileEndCallBack Failed! \n", true);
    if (!PLAY_SetDemuxCallBack(m_port, &VkFileConverter::OnDemuxCallback, this))
        return failAfterPackage("[Error] : PLAY_SetDecodeCallBack Failed! \n", true);
    if (!PLAY_SetDecodeCallBack(m_port, &VkFileConverter::OnDecodeCallback, this))
        return failAfterPackage("[Error] : PLAY_SetVisibleDecodeCallBack Failed! \n", true);
    // A port that does not play never reaches the end of its file: the wait below would last
    // until the upload thread stops.
    if (!PLAY_Play(m_port, nullptr))
        return failAfterPackage("[Error] : PLAY_Play Failed! \n", true);

    // Either release leads on to the flush and Close, so a conversion stopped early still ends
    // with a closed file.
    m_wake->acquire(1);

    {
        // Taken by every callback that feeds the writer: once the flag is set under it, no
        // callback is still between its stop test and the writer.
        QMutexLocker lock(&m_feedLock);
        m_stop = true;
        // The flush ignores m_stop and uses the same buffers and writer as the callbacks, so it
        // must run while the lock is held.
        FlushEncoder();
    }
    // Close takes m_feedLock itself and the mutex is not recursive: called inside the block above,
    // it would deadlock.
    Close();
    return FileSize(dst);
}

void VkFileConverter::OnFileEndCallback(int, void *user)
{
    auto *self = static_cast<VkFileConverter *>(user);
    if (!self)
        return;
    // Set before the release, so the woken thread already sees IsFinished as true.
    self->m_finished = true;
    self->m_wake->release(1);
}

void VkFileConverter::OnDemuxCallback(int, unsigned char *data, int length, PlayDemuxInfo *info, PlayDemuxData *record,
                                      void *user)
{
    if (auto *self = static_cast<VkFileConverter *>(user))
        self->OnDemuxFrame(data, length, info, record);
    if (record)
        record->drop = 0;
}

void VkFileConverter::OnDecodeCallback(int, PlayFrameData *data, PlayFrameInfoEx *info, void *user)
{
    if (auto *self = static_cast<VkFileConverter *>(user))
        self->OnDecodedFrame(data, info);
}

void VkFileConverter::OnDemuxFrame(unsigned char *data, int length, const PlayDemuxInfo *info,
                                   const PlayDemuxData *record)
{
    if (m_reencode || m_stop || !info)
        return;
    // Sound comes encoded from the decoded samples; sound or data frames in the video track
    // would break it.
    if (info->frameType != 1)
        return;
    QMutexLocker lock(&m_feedLock);
    // Tested again because Convert may have set the stop while this thread waited for the lock.
    // m_package is tested under the lock because Close empties it there.
    if (m_reencode || m_stop || !m_package)
        return;
    m_srcWidth = info->width;
    m_srcHeight = info->height;
    // A 1920x1080 source with a 1280x720 target goes to the encoder; with a target of 1920x1080 or
    // 0x0 it passes through. The frame that reveals the mismatch is not written here, and the flag
    // stays set for the rest of the conversion.
    if ((m_srcWidth != m_dstWidth || m_srcHeight != m_dstHeight) && m_dstWidth != 0 && m_dstHeight != 0) {
        m_reencode = true;
        return;
    }
    // The writer takes the codec's bytes; the engine's frame still carries its container header.
    const unsigned char *bytes = record && record->body ? record->body : data;
    const int bytesLength = record && record->body ? record->bodyLength : length;
    if (!bytes || bytesLength <= 0)
        return;
    FrameInfoMap keys;
    keys["frametype"] = 86;
    keys["framesubtype"] = info->subType;
    const int encode = PackageEncodeType(info->encodeType);
    if (encode)
        keys["encodetype"] = encode;
    keys["width"] = info->width;
    keys["height"] = info->height;
    keys["rate"] = info->frameRate;
    keys["deinterlace"] = 2;
    m_package->inputFrame(bytes, bytesLength, keys);
    // A frame whose encode type has no packager code does not count as the first key picture, so
    // the held sound keeps waiting.
    VideoGiven(encode != 0 && (info->subType == 1 || info->subType == 25));
}

void VkFileConverter::OnDecodedFrame(const PlayFrameData *data, const PlayFrameInfoEx *info)
{
    if (m_stop || !data || !info)
        return;
    QMutexLocker lock(&m_feedLock);
    if (m_stop || !m_package)
        return;
    // Until m_reencode is set, decoded pictures are ignored, since the demux callback has already
    // written their coded form. Sound is taken in both cases.
    if (info->kind == 0 && m_reencode) {
        ScaleFrame(data);
        // Needed before EncodeVideo, which opens the encoder with this rate at the first picture.
        // A later change reaches the writer's keys but not the open encoder.
        m_frameRate = info->frameRate;
        const int n = EncodeVideo();
        if (n > 0)
            PutVideo(n, m_h264Kind, false);
    } else if (info->kind == 1) {
        EncodeAudio(data, info);
    }
}

int VkFileConverter::ScaleFrame(const PlayFrameData *data)
{
    // The decoded picture's own size: a source that changes size mid-file must not be read
    // with the lines of the old one.
    const int width = data->widths[0] > 0 ? data->widths[0] : m_srcWidth;
    const int height = data->heights[0] > 0 ? data->heights[0] : m_srcHeight;
    if (m_scalerHandle && (width != m_scalerWidth || height != m_scalerHeight)) {
        SCALE_close(m_scalerHandle);
        m_scalerHandle = 0;
    }
    if (!m_scalerHandle) {
        const int param[SCALE_PARAM_COUNT] = {width, height, width, m_dstWidth, m_dstHeight, m_dstWidth,
                                              SCALE_FORMAT_I420, 0, 0, 0};
        m_scalerHandle = SCALE_open(param);
        m_scalerWidth = width;
        m_scalerHeight = height;
        // I420 needs a full luma plane and two quarter-size chroma planes: 1280x720 gives 921600 *
        // 3 / 2 = 1382400 bytes. A target without area leaves the buffer empty, which is caught
        // below.
        const qint64 bytes = qint64(m_dstWidth) * m_dstHeight * 3 / 2;
        m_yuvOut.assign(bytes > 0 ? size_t(bytes) : 0, 0);
    }
    if (!m_scalerHandle) {
        Console("[Error] : m_scalerHandle Is Null ! \n");
        return -3;
    }
    if (m_yuvOut.empty()) {
        Console("[Error] : m_pYuvOut Is Null ! \n");
        return -3;
    }
    const int w = m_dstWidth, h = m_dstHeight;
    unsigned char *out = m_yuvOut.data();
    const SCALE_Picture input = {{data->planes[0], data->planes[1], data->planes[2], nullptr},
                                 {data->pitches[0], data->pitches[1], data->pitches[2], 0}};
    // For 1280x720 the chroma planes start at 921600 and 1152000, and the second ends exactly at
    // the buffer's end.
    const SCALE_Picture output = {{out, out + w * h, out + w * h * 5 / 4, nullptr}, {w, w / 2, w / 2, 0}};
    return SCALE_start(m_scalerHandle, &input, &output);
}

int VkFileConverter::EncodeVideo()
{
    if (!m_x264Handle) {
        const int param[X264_ENC_PARAM_COUNT] = {m_dstWidth, m_dstHeight, 0, m_frameRate, 0, 0, 0, 0};
        m_x264Handle = X264_Enc_Open(param);
    }
    // Sized for the current target, not only for the first one that was encoded.
    const qint64 bytes = qint64(m_dstWidth) * m_dstHeight;
    if (bytes > 0 && m_h264Out.size() != size_t(bytes))
        m_h264Out.assign(size_t(bytes), 0);
    const size_t picture = bytes > 0 ? size_t(bytes) * 3 / 2 : 0;
    // The plane pointers below reach over a whole I420 picture, so a smaller m_yuvOut would be
    // read past its end.
    if (!m_x264Handle || m_h264Out.empty() || m_yuvOut.size() < picture)
        return -3;
    unsigned char *yuv = m_yuvOut.data();
    unsigned char *const planes[3] = {yuv, yuv + bytes, yuv + bytes * 5 / 4};
    X264_Enc_Output out{0, m_h264Out.data(), int(m_h264Out.size())};
    const int n = X264_Enc_Start(m_x264Handle, planes, &out);
    m_h264Kind = out.kind;
    return n;
}

int VkFileConverter::EncodeAudio(const PlayFrameData *data, const PlayFrameInfoEx *info)
{
    if (!m_aacHandle) {
        AAC_ENC_Handle *handle = nullptr;
        if (AAC_ENC_Create(&handle) != 0)
            return -3;
        const AAC_ENC_OpenParam param = {info->samplesPerSec, info->channels, info->samplesPerSec, 0};
        if (AAC_ENC_Open(&param, &handle) != 0) {
            AAC_ENC_Close(handle);
            return -3;
        }
        // Stored after a successful open, so a handle that is not null is ready for use. After a
        // failure the next sound block tries again.
        m_aacHandle = handle;
        m_audioChannels = info->channels;
        m_audioRate = info->samplesPerSec;
        m_audioBits = info->bitsPerSample;
    }
    if (m_aacOut.empty())
        m_aacOut.assign(kAacOutBytes, 0);
    if (!m_aacHandle || m_aacOut.empty())
        return -3;
    if (!data->pcm || data->pcmLength <= 0)
        return AAC_ENC_ERR_PARAM;

    // The encoder writes without knowing the room: a block is given in slices whose frames
    // surely fit the output buffer.
    const int frameBytes = info->channels * 2;
    const int maxOut = AAC_ENC_MaxOutputBytes(m_aacHandle);
    const int blocks = maxOut > 0 ? int(kAacOutBytes / size_t(maxOut)) : 0;
    // With fewer than two blocks the room computed below would be zero or negative, and the loop
    // would never advance.
    if (frameBytes <= 0 || blocks < 2)
        return -3;
    const unsigned char *pcm = data->pcm;
    int left = data->pcmLength, total = 0;
    while (left > 0) {
        // One block is kept spare, and samples already waiting in the encoder count against the
        // room. If maxOut were 1536, blocks would be 682; stereo with 500 samples waiting then
        // gives (681 * 1024 - 500) * 4 = 2787376 bytes.
        const int room = ((blocks - 1) * 1024 - AAC_ENC_BufferedSamples(m_aacHandle)) * frameBytes;
        const int take = left < room ? left : room;
        std::memset(m_aacOut.data(), 0, m_aacOut.size());
        int n = 0;
        const AAC_ENC_EncodeParam param = {reinterpret_cast<const short *>(pcm), take, frameBytes, info->channels};
        const int r = AAC_ENC_Encode(m_aacHandle, &param, m_aacOut.data(), &n);
        if (r != 0)
            return r;
        // A slice may complete no frame, leaving n at 0. Finished frames must be handed on now,
        // because the next slice overwrites m_aacOut.
        if (n > 0)
            PutAudio(n);
        total += n;
        pcm += take;
        left -= take;
    }
    return total;
}

void VkFileConverter::PutVideo(int length, unsigned char kind, bool draining)
{
    FrameInfoMap keys;
    keys["frametype"] = 86;
    // The encoder's kind is read in two ways: as the letters 'I' and 'P' for a picture just
    // encoded, as 1 and 0 while draining. Any other kind leaves framesubtype unset.
    const bool key = draining ? kind == 1 : kind == 'I';
    const bool predicted = draining ? kind == 0 : kind == 'P';
    if (key)
        keys["framesubtype"] = 1;
    else if (predicted)
        keys["framesubtype"] = 2;
    keys["encodetype"] = 2;
    keys["width"] = m_dstWidth;
    keys["height"] = m_dstHeight;
    keys["rate"] = m_frameRate;
    keys["deinterlace"] = 2;
    m_package->inputFrame(m_h264Out.data(), length, keys);
    VideoGiven(key);
}

// Called after the picture has gone to the writer, so the first key picture precedes the held
// sound, which then follows oldest first. Later calls return at once.
void VkFileConverter::VideoGiven(bool key)
{
    if (m_videoInWriter || !key)
        return;
    m_videoInWriter = true;
    for (const auto &frame : m_heldAudio)
        PutAacFrame(frame.data(), int(frame.size()));
    m_heldAudio.clear();
}

void VkFileConverter::PutAacFrame(const unsigned char *frame, int length)
{
    FrameInfoMap keys;
    keys["frametype"] = 65;
    keys["framesubtype"] = 0;
    keys["encodetype"] = 33;
    keys["channels"] = m_audioChannels;
    keys["samplespersec"] = m_audioRate;
    keys["bitspersample"] = m_audioBits;
    m_package->inputFrame(frame, length, keys);
}

void VkFileConverter::PutAudio(int length)
{
    // The MP4 writer takes one ADTS frame per sample; the encoder may have finished several.
    const unsigned char *p = m_aacOut.data();
    int left = length;
    // A block of 731 bytes may hold frames of 371 and 360, which go out one by one. The loop ends
    // where no whole frame starts.
    while (const int frame = AdtsFrameLength(p, left)) {
        if (!m_videoInWriter) {
            // When the queue is full the oldest frame gives way to the new one, and the count lets
            // SetAudioEdit correct the track's start.
            if (m_heldAudio.size() == kHeldAudioFrames) {
                m_heldAudio.pop_front();
                ++m_droppedAudioFrames;
            }
            m_heldAudio.emplace_back(p, p + frame);
            p += frame;
            left -= frame;
            continue;
        }
        PutAacFrame(p, frame);
        p += frame;
        left -= frame;
    }
}

void VkFileConverter::FlushEncoder()
{
    // Passing no planes asks for the pictures the encoder still holds; a passed-through file has
    // no encoder and skips this. Video is drained before sound, so a key picture that appears only
    // now still releases the held frames ahead of the last ones.
    while (m_x264Handle && m_package && !m_h264Out.empty()) {
        X264_Enc_Output out{0, m_h264Out.data(), int(m_h264Out.size())};
        const int n = X264_Enc_Start(m_x264Handle, nullptr, &out);
        if (n == -1 || n == -2)
            break;
        if (n > 0)
            PutVideo(n, out.kind, true);
    }
    // The samples still waiting for a whole AAC frame and the frames the codec holds back.
    if (m_aacHandle && m_package && !m_aacOut.empty()) {
        int n = 0;
        if (AAC_ENC_Flush(m_aacHandle, m_aacOut.data(), int(m_aacOut.size()), &n) == 0 && n > 0)
            PutAudio(n);
        // Follows the flush, so that sound frames dropped during it are counted, and precedes the
        // closing of the package that takes the options.
        SetAudioEdit();
    }
}

void VkFileConverter::SetAudioEdit()
{
    // Players skip what is left of the priming and stop after the last source sample.
    const long long delay = AAC_ENC_Delay(m_aacHandle), taken = AAC_ENC_SamplesTaken(m_aacHandle);
    const long long lost = m_droppedAudioFrames * kAacFrameSamples;
    // Dropped frames use up the priming first, then real sound. With a delay of 2048 and 480000
    // samples taken, one lost frame gives skip 1024 and play 480000; three give skip 0 and play
    // 478976.
    const long long skip = delay > lost ? delay - lost : 0;
    const long long play = taken - (lost > delay ? lost - delay : 0);
    // Without a key picture the held sound never reached the writer, so there is no track to trim.
    if (!m_videoInWriter || delay < 0 || play <= 0)
        return;
    m_package->setOption("package_audio_skip", skip);
    m_package->setOption("package_audio_play", play);
}

void VkFileConverter::Close()
{
    // The engine is stopped before the lock is taken, so a callback waiting for the lock can still
    // get it and return.
    PLAY_Stop(m_port);
    PLAY_CloseFile(m_port);
    PLAY_ReleasePort(m_port);
    QMutexLocker lock(&m_feedLock);
    if (m_package) {
        m_package->close();
        m_package = PackagePtr();
    }
    // The handles are zeroed so that the next Convert opens the scaler and encoders anew for its
    // own sizes and sound format.
    if (m_scalerHandle) {
        SCALE_close(m_scalerHandle);
        m_scalerHandle = 0;
    }
    if (m_x264Handle) {
        X264_Enc_Close(m_x264Handle);
        m_x264Handle = 0;
    }
    if (m_aacHandle) {
        AAC_ENC_Close(m_aacHandle);
        m_aacHandle = nullptr;
    }
    m_heldAudio.clear();
}
