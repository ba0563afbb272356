// What the media tests share: streams made by ffmpeg with ffmpeg's own per-frame checksums of
// their decoded pictures, the checksum of one of our pictures, pictures made by hand, and a
// factory that makes the real media objects with a decoder that keeps a checksum of every
// picture it hands the engine.
#ifndef VIDREL_MEDIA_TESTS_MEDIATESTKIT_H
#define VIDREL_MEDIA_TESTS_MEDIATESTKIT_H

#include "MediaServices.h"
#include "MediaFactory.h"
#include "VideoDecode/VideoDecode.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace MediaTestKit {

typedef std::vector<uint8_t> Bytes;

// A folder for the test's files, removed with the object.
struct TempDir
{
    TempDir();
    ~TempDir();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs an ffmpeg command line (" -y -v error" is added); true when it succeeded.
bool ffmpeg(const std::string& arguments);
// ffmpeg's checksum of every decoded picture of the file, in display order.
std::vector<std::string> frameMd5(const std::string& path, const std::string& inputOptions = "");
// The MD5 of a picture's planes, each row only its width, as ffmpeg's rawvideo checksum.
std::string pictureMd5(const Vidrel::DecodedPicture& picture);

// Loads the decoder libraries from the folder they were built into (the library's own).
void useLibraryFolder();
// The stand-in's test control of a decoder library ("h264dec.dll" ...).
int standinControl(const char* library, const char* key, int value);

// A planar 4:2:0 picture of its own memory.
struct OwnPicture
{
    OwnPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v);
    Bytes planes[3];
    Vidrel::DecodedPicture picture;
    void set(int x, int y, uint8_t luma) { planes[0][size_t(y) * size_t(picture.strides[0]) + size_t(x)] = luma; }
};

// The compressed frames of a file's video stream in decode order, as ffmpeg's demuxer cuts them
// (raw H.264 and H.265 as access units), with the first four bytes of the codec's set-up data.
struct Packets
{
    std::vector<Bytes> frames;
    uint32_t codecSetup = 0;
    int width = 0;
    int height = 0;
};
Packets readPackets(const std::string& path);

// Decodes the frames through a decoding front with buffers of the engine pool's layout, then
// takes the held pictures: the checksums of the pictures in the order they came out.
std::vector<std::string> decodeAll(Vidrel::Media::CVideoDecode& front, int encodeType, const Packets& packets);

// Picture buffers with the engine pool's layout, for decoding without a graph. Decoders draw
// into them and hold them as references: the pool must outlive every decoder that used it.
struct BufferPool
{
    BufferPool(int width, int height, int count = 26);
    Vidrel::RefFrameEntry* next(); // a buffer the decoder does not keep
    Vidrel::CRefFramePool pool;
};

// Checksums of the pictures a decoding front hands out.
class RecordingVideoDecode : public Vidrel::Media::CVideoDecode
{
public:
    int Decode(int encodeType, Vidrel::DEC_INPUT_PARAM* input, Vidrel::DecodedPicture* picture) override;
    int DecodeEx(Vidrel::DEC_INPUT_PARAM* input, int encodeType, Vidrel::DecodedPicture* picture,
                 Vidrel::VideoDecodeInfo* info) override;
    int GetLastFrame(Vidrel::DecodedPicture* picture) override;
    std::vector<std::string> sums();
    std::vector<int> threadCounts();

private:
    void keep(const Vidrel::DecodedPicture* picture);
    std::mutex m_lock;
    std::vector<std::string> m_sums;
    std::vector<int> m_threads;
};

// The real media factory, with the recording decoder; installed while it lives.
class RecordingFactory : public Vidrel::CPlayMediaFactory
{
public:
    RecordingFactory();
    ~RecordingFactory() override;
    Vidrel::CVideoDecode* CreateVideoDecode() override;
    RecordingVideoDecode* decoder = nullptr;
};

} // namespace MediaTestKit

#endif
