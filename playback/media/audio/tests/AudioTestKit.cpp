/*
 * Builds input for audio decoder tests and collects what comes out. Byte blocks, either synthetic
 * or encoded by the ffmpeg tool, are cut into pieces and wrapped in frames, which are then decoded
 * in order into one PCM buffer. That buffer can be compared with ffmpeg's own decoding or read as
 * 16-bit samples.
 */
#include "AudioTestKit.h"

#include "Common/PlayCommon.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <random>

namespace AudioKit {

void useComponentFolder(const char* anchorLibrary)
{
    // The handle is not closed, so the anchor's address stays valid. ASSERT_NE returns from this
    // function on failure, which works only because it returns void.
    void* lib = dlopen(anchorLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << anchorLibrary;
    Vidrel::setLibraryModule(dlsym(lib, "vraAnchor"));
}

// Leaves the data pointers null, since copying the frame, for example into a vector, would leave
// them pointing at another body; ready sets them.
Frame::Frame(int encodeType, Bytes data, int rate, int bits, int channels) : body(std::move(data))
{
    std::memset(&info, 0, sizeof info);
    info.size = Vidrel::kSourceFrameInfoSize;
    info.frameType = Vidrel::FRAME_TYPE_AUDIO;
    info.encodeType = uint8_t(encodeType);
    info.samplesPerSec = uint32_t(rate);
    info.bitsPerSample = uint8_t(bits);
    info.channels = uint8_t(channels);
    info.maTotalChannels = 1;
}

Vidrel::SourceFrameInfo* Frame::ready()
{
    info.frameData = info.frameBody = body.data();
    info.frameLength = info.bodyLength = uint32_t(body.size());
    return &info;
}

// Results get one entry per frame, failed ones included, while the format is that of the last
// block decoded.
Decoded decodeAll(Vidrel::Media::CAudioDecode& decode, std::vector<Frame>& frames)
{
    Decoded d;
    for (Frame& f : frames)
    {
        Vidrel::DecodedAudio block;
        std::memset(&block, 0, sizeof block);
        const int r = decode.Decode(f.ready(), &block);
        d.results.push_back(r);
        if (r == 0)
        {
            d.pcm.insert(d.pcm.end(), block.data, block.data + block.length);
            d.rate = block.sampleRate;
            d.bits = block.bitsPerSample;
            d.channels = block.channels;
        }
    }
    return d;
}

// Ten bytes with sizes 3 and 4 give pieces of 3, 4 and 3. Unless the data is empty, sizes needs a
// nonzero entry, or the loop cannot finish.
std::vector<Bytes> cut(const Bytes& data, const std::vector<size_t>& sizes)
{
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i)
    {
        const size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
        out.emplace_back(data.begin() + long(at), data.begin() + long(at + n));
        at += n;
    }
    return out;
}

Bytes ffmpegEncode(const std::string& dir, const std::string& outputOptions, const std::string& name,
                   double seconds, int rate, int channels)
{
    const std::string path = dir + "/" + name;
    // The sweep's frequency is 150 + 1800t Hz, so it reaches 3750 Hz after two seconds, below the
    // 4000 Hz limit of the default rate. The commas are escaped because ffmpeg separates filters
    // with them.
    const std::string signal = "aevalsrc=0.5*sin(2*PI*(150+900*t)*t)+0.2*sin(2*PI*1234*t)*lt(mod(t\\,0.5)\\,0.25)"
                               "+0.05*(random(0)-0.5):s=" +
                               std::to_string(rate) + ":d=" + std::to_string(seconds);
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i '" + signal + "' -ac " +
                            std::to_string(channels) + " " + outputOptions + " '" + path + "'";
    EXPECT_EQ(MediaKit::run(cmd), 0) << cmd;
    return MediaKit::readFile(path);
}

// Writes headerless samples beside the input, replacing an earlier result.
Bytes ffmpegDecode(const std::string& inputOptions, const std::string& path)
{
    const std::string out = path + ".s16";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + inputOptions + " -i '" + path +
                            "' -f s16le -acodec pcm_s16le '" + out + "'";
    EXPECT_EQ(MediaKit::run(cmd), 0) << cmd;
    return MediaKit::readFile(out);
}

// Low byte first whatever the host's order: -2 becomes FE FF.
Bytes le16(const std::vector<int16_t>& s)
{
    Bytes b;
    for (int16_t v : s)
    {
        b.push_back(uint8_t(v & 0xFF));
        b.push_back(uint8_t((v >> 8) & 0xFF));
    }
    return b;
}

// The standard fixes this generator's sequence, so a seed gives the same bytes on each platform.
Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = uint8_t(rng());
    return b;
}

Bytes ramp16(size_t samples, int16_t start, int16_t step)
{
    std::vector<int16_t> s(samples);
    // Wraps past the 16-bit range: 32766 with step 3 is followed by -32767.
    for (size_t i = 0; i < samples; ++i)
        s[i] = int16_t(start + int(i) * step);
    return le16(s);
}

std::vector<int16_t> samples(const Bytes& pcm)
{
    // An odd last byte is dropped: five bytes give two samples.
    std::vector<int16_t> s(pcm.size() / 2);
    std::memcpy(s.data(), pcm.data(), s.size() * 2);
    return s;
}

} // namespace AudioKit
