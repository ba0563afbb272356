/*
 * Gives the media tests two lists of checksums to compare as strings: ffmpeg's own for a file, and
 * ours for the pictures the decoding front returns. readPackets cuts the file into compressed
 * frames, decodeAll feeds them to a front with pooled buffers, and pictureMd5 sums the planes in
 * ffmpeg's rawvideo order. For tests through the whole engine, RecordingFactory installs itself as
 * the media factory and supplies a decoder that records the same sums as pictures pass through it.
 */
#include "MediaTestKit.h"

#include "Common/PlayCommon.h"
#include "VideoSurface/VideoSurface.h"
#include "Utils/Md5.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace MediaTestKit {

using namespace Vidrel;

TempDir::TempDir()
{
    // A writable array, because mkdtemp puts the real name over the X characters. If it fails,
    // path stays empty and the destructor removes nothing.
    char dir[] = "/tmp/vidrel_media_XXXXXX";
    if (::mkdtemp(dir))
        path = dir;
}

TempDir::~TempDir()
{
    if (!path.empty())
        std::system(("rm -rf '" + path + "'").c_str());
}

bool ffmpeg(const std::string& arguments)
{
    // Input comes from /dev/null so that ffmpeg cannot wait for or swallow keys from the terminal.
    return std::system(("ffmpeg -y -v error " + arguments + " </dev/null").c_str()) == 0;
}

std::vector<std::string> frameMd5(const std::string& path, const std::string& inputOptions)
{
    std::vector<std::string> sums;
    FILE* p = ::popen(("ffmpeg -v error " + inputOptions + " -i '" + path + "' -map 0:v -f framemd5 - 2>/dev/null").c_str(), "r");
    if (!p)
        return sums;
    std::array<char, 512> line;
    while (std::fgets(line.data(), int(line.size()), p))
    {
        std::string s(line.data());
        // framemd5 starts its header lines with '#'; they hold no sums.
        if (s.empty() || s[0] == '#')
            continue;
        // A line reads like "0, 0, 0, 1, 152064, <sum>", so the sum is what follows the last
        // comma. The spaces before it and the line end kept by fgets are trimmed below.
        const size_t comma = s.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string sum = s.substr(comma + 1);
        sum.erase(0, sum.find_first_not_of(' '));
        sum.erase(sum.find_last_not_of(" \r\n") + 1);
        sums.push_back(sum);
    }
    ::pclose(p);
    return sums;
}

std::string pictureMd5(const DecodedPicture& picture)
{
    Orvex::Utils::CMd5 md5;
    md5.init();
    // Y, U, V in turn, each row cut to its width: bytes between width and stride are not part of
    // the picture and would change the sum.
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < picture.heights[p]; ++y)
            md5.update(picture.planes[p] + size_t(y) * size_t(picture.strides[p]), unsigned(picture.widths[p]));
    char hex[33] = {0};
    md5.hex(hex);
    return std::string(hex, 32);
}

void useLibraryFolder()
{
    // The surface layer lies in the library folder, beside the decoder libraries.
    setLibraryModule(reinterpret_cast<const void*>(&VideoSurface::IsWindow));
}

int standinControl(const char* library, const char* key, int value)
{
    std::string name(library);
    // "h264dec.dll" becomes "libh264dec.so": the last four characters are dropped, so the name
    // must have such an ending.
    name = "lib" + name.substr(0, name.size() - 4) + ".so";
    Dl_info info;
    // The address of a function in the surface library tells which file it was loaded from; the
    // decoder library is looked for in the same folder.
    if (!::dladdr(reinterpret_cast<const void*>(&VideoSurface::IsWindow), &info) || !info.dli_fname)
        return 0;
    std::string path(info.dli_fname);
    path = path.substr(0, path.rfind('/') + 1) + name;
    // Kept loaded: the setting lives in the library the playback library binds later.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return 0;
    auto control = reinterpret_cast<int (*)(const char*, int)>(::dlsym(lib, "VDEC_StandinControl"));
    // 0 also stands for a library or control that was not found, so a test cannot tell these from
    // a control that answers 0.
    return control ? control(key, value) : 0;
}

Packets readPackets(const std::string& path)
{
    Packets out;
    AVFormatContext* format = nullptr;
    // avformat_open_input frees its context on failure, so there is nothing to close here.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return out;
    if (avformat_find_stream_info(format, nullptr) >= 0)
    {
        const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video >= 0)
        {
            const AVCodecParameters* par = format->streams[video]->codecpar;
            out.width = par->width;
            out.height = par->height;
            // Shorter set-up data leaves codecSetup at 0. The bytes are copied in file order, so
            // on a little-endian machine the first one is the lowest byte of the value.
            if (par->extradata && par->extradata_size >= 4)
                std::memcpy(&out.codecSetup, par->extradata, 4);
            AVPacket* packet = av_packet_alloc();
            // Ends at the end of the file and on a read error alike, keeping the frames read so
            // far.
            while (packet && av_read_frame(format, packet) >= 0)
            {
                // The bytes are copied, as the unref below gives up the packet's data. Packets of
                // other streams need that unref too.
                if (packet->stream_index == video)
                    out.frames.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
        }
    }
    avformat_close_input(&format);
    return out;
}

std::vector<std::string> decodeAll(Media::CVideoDecode& front, int encodeType, const Packets& packets)
{
    std::vector<std::string> sums;
    BufferPool buffers(packets.width, packets.height);
    front.SetResolution(packets.width, packets.height);
    VideoDecodeInfo* info = new VideoDecodeInfo;
    for (const Bytes& f : packets.frames)
    {
        // Without a free buffer the feeding stops early, and the list simply comes out shorter.
        RefFrameEntry* ref = buffers.next();
        if (!ref)
            break;
        DEC_INPUT_PARAM input{ref, f.data(), int32_t(f.size()), 1, 1, kDecodeNormalSpeed, 0};
        DecodedPicture picture;
        std::memset(&picture, 0, sizeof picture);
        picture.index = -1;
        std::memset(info, 0, sizeof *info);
        info->codecSetup = packets.codecSetup;
        // A frame may yield no picture yet; those the decoder holds back are fetched after the
        // loop.
        if (front.DecodeEx(&input, encodeType, &picture, info) > 0 && picture.isUseful)
            sums.push_back(pictureMd5(picture));
    }
    // The limit ends the loop even if the decoder never stops handing out pictures.
    for (int i = 0; i < 64; ++i)
    {
        DecodedPicture picture;
        std::memset(&picture, 0, sizeof picture);
        if (front.GetLastFrame(&picture) <= 0)
            break;
        sums.push_back(pictureMd5(picture));
    }
    delete info;
    // The decoder draws into the buffers: it lets go of them before they go.
    front.Close();
    return sums;
}

OwnPicture::OwnPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v)
{
    std::memset(&picture, 0, sizeof picture);
    // Chroma sizes round up: a 5x3 picture has 3x2 chroma planes, and the strides are 13, 11 and
    // 11.
    const int w[3] = {width, (width + 1) / 2, (width + 1) / 2};
    const int h[3] = {height, (height + 1) / 2, (height + 1) / 2};
    const uint8_t fill[3] = {y, u, v};
    for (int p = 0; p < 3; ++p)
    {
        const int stride = w[p] + 8; // lines longer than the picture's
        planes[p].assign(size_t(stride) * size_t(h[p]), fill[p]);
        // Points into this object's own vectors, so a copy of the struct would still refer to the
        // original's memory.
        picture.planes[p] = planes[p].data();
        picture.strides[p] = stride;
        picture.widths[p] = w[p];
        picture.heights[p] = h[p];
    }
    picture.isUseful = 1;
    picture.index = 0;
}

BufferPool::BufferPool(int width, int height, int count)
{
    pool.Init(count);
    pool.SetFrameSize(width, height);
}

RefFrameEntry* BufferPool::next() { return pool.GetFrame(nullptr); }

void RecordingVideoDecode::keep(const DecodedPicture* picture)
{
    // One lock for both lists keeps them in step: entry i of each belongs to the same picture. The
    // sum is taken at once because the decoder's buffers are used again for later pictures.
    std::lock_guard<std::mutex> g(m_lock);
    m_sums.push_back(pictureMd5(*picture));
    m_threads.push_back(GetDecodeThreadNum());
}

int RecordingVideoDecode::Decode(int encodeType, DEC_INPUT_PARAM* input, DecodedPicture* picture)
{
    const int r = Media::CVideoDecode::Decode(encodeType, input, picture);
    // Here 0 counts as success, while DecodeEx and GetLastFrame below need a positive answer
    // before a picture is kept.
    if (r >= 0 && picture && picture->isUseful)
        keep(picture);
    return r;
}

int RecordingVideoDecode::DecodeEx(DEC_INPUT_PARAM* input, int encodeType, DecodedPicture* picture,
                                   VideoDecodeInfo* info)
{
    const int r = Media::CVideoDecode::DecodeEx(input, encodeType, picture, info);
    if (r > 0 && picture && picture->isUseful)
        keep(picture);
    return r;
}

int RecordingVideoDecode::GetLastFrame(DecodedPicture* picture)
{
    const int r = Media::CVideoDecode::GetLastFrame(picture);
    if (r > 0 && picture && picture->isUseful)
        keep(picture);
    return r;
}

std::vector<std::string> RecordingVideoDecode::sums()
{
    // Returns a copy made under the lock, so a test can read it while decoding goes on.
    std::lock_guard<std::mutex> g(m_lock);
    return m_sums;
}

std::vector<int> RecordingVideoDecode::threadCounts()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_threads;
}

RecordingFactory::RecordingFactory() { setPlayMediaFactory(this); }

// Puts back the standard media factory, not whichever was set before, so two of these should not
// be nested.
RecordingFactory::~RecordingFactory() { setPlayMediaFactory(Vidrel::mediaFactory()); }

Vidrel::CVideoDecode* RecordingFactory::CreateVideoDecode()
{
    // The factory never deletes the decoder and remembers only the latest one; the pointer is of
    // use only while the receiver keeps the object.
    decoder = new RecordingVideoDecode;
    return decoder;
}

} // namespace MediaTestKit
