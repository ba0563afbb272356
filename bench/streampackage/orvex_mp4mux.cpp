// Whole-process MP4 writer driver, the counterpart of
//   ffmpeg -r RATE -f h264 -i VIDEO -f aac -i AUDIO -c copy OUTPUT.mp4
// It reads a raw H.264 stream and an ADTS stream, cuts them into access units and ADTS frames,
// interleaves them by time and writes them through the "FilePackage" MP4 writer.
//   orvex_mp4mux [--rate FPS] VIDEO.h264 AUDIO.aac OUTPUT.mp4
#include "StreamPackage/StreamPackage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Orvex::StreamPackage;
typedef Orvex::Infra::flex_string<char> Name;

namespace {

struct Mapped
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool open(const char* path)
    {
        const int fd = ::open(path, O_RDONLY);
        if (fd < 0)
            return false;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size == 0) {
            ::close(fd);
            return false;
        }
        size = size_t(st.st_size);
        void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED)
            return false;
        madvise(p, size, MADV_SEQUENTIAL);
        data = static_cast<const uint8_t*>(p);
        return true;
    }
    // Drops the pages before offset from memory once they are written out, so the input does not
    // stay resident as it is read.
    void consumed(size_t offset)
    {
        const size_t page = 1 << 22;
        const size_t upTo = offset / page * page;
        if (upTo > released_) {
            madvise(const_cast<uint8_t*>(data) + released_, upTo - released_, MADV_DONTNEED);
            released_ = upTo;
        }
    }

private:
    size_t released_ = 0;
};

// Access units of an Annex B stream: once a unit holds a picture's slices, a delimiter, a parameter
// set, an SEI or another first slice (first_mb_in_slice 0) starts the next one.
class AccessUnits
{
public:
    explicit AccessUnits(const Mapped& m) : d_(m.data), n_(m.size) { pos_ = nextStart(0); }
    // The next access unit [begin, end); false at the end of the stream.
    bool next(size_t& begin, size_t& end, bool& key)
    {
        if (pos_ >= n_)
            return false;
        begin = pos_;
        key = false;
        bool vcl = false;
        size_t at = pos_;
        while (at < n_) {
            const size_t header = at + (d_[at + 2] == 1 ? 3 : 4);
            const int type = header < n_ ? d_[header] & 0x1F : 0;
            const bool slice = type == 1 || type == 5;
            const bool firstSlice = slice && header + 1 < n_ && (d_[header + 1] & 0x80);
            if (at != begin && vcl && (type == 9 || (type >= 6 && type <= 8) || firstSlice))
                break;
            vcl = vcl || slice;
            key = key || type == 5;
            at = nextStart(header + 1);
        }
        end = at;
        pos_ = at;
        return true;
    }

private:
    // Offset of the next start code (00 00 01, or 00 00 00 01 counted from its first zero).
    size_t nextStart(size_t from) const
    {
        for (size_t i = from; i + 3 <= n_;) {
            const void* z = std::memchr(d_ + i, 0, n_ - i);
            if (!z)
                return n_;
            i = size_t(static_cast<const uint8_t*>(z) - d_);
            if (i + 3 <= n_ && d_[i + 1] == 0 && d_[i + 2] == 1)
                return i;
            if (i + 4 <= n_ && d_[i + 1] == 0 && d_[i + 2] == 0 && d_[i + 3] == 1)
                return i;
            ++i;
        }
        return n_;
    }

    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
};

FrameInfoMap map(std::initializer_list<std::pair<const char*, int64_t>> values)
{
    FrameInfoMap m;
    for (const auto& v : values)
        m[Name(v.first)] = v.second;
    return m;
}

const int kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

} // namespace

int main(int argc, char** argv)
{
    int rate = 25;
    int a = 1;
    if (a + 1 < argc && std::strcmp(argv[a], "--rate") == 0) {
        rate = std::atoi(argv[a + 1]);
        a += 2;
    }
    if (argc - a != 3 || rate <= 0 || rate > 240) {
        std::fprintf(stderr, "usage: %s [--rate FPS] VIDEO.h264 AUDIO.aac OUTPUT.mp4\n", argv[0]);
        return 2;
    }
    Mapped video, audio;
    if (!video.open(argv[a]) || !audio.open(argv[a + 1]) || audio.size < 7 || audio.data[0] != 0xFF) {
        std::fprintf(stderr, "%s: cannot read %s and %s\n", argv[0], argv[a], argv[a + 1]);
        return 1;
    }
    const uint8_t* h = audio.data;
    const int sampleRate = kAdtsRates[(h[2] >> 2) & 15];
    const int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
    if (sampleRate == 0 || channels == 0) {
        std::fprintf(stderr, "%s: %s is no AAC stream\n", argv[0], argv[a + 1]);
        return 1;
    }

    registerFactories();
    auto pkg = Orvex::Component::createComponentObject<IFilePackage>(Name("MP4"), Orvex::Component::localClassID,
                                                                     Orvex::Component::localServerInfo);
    if (!pkg || !pkg->open(argv[a + 2])) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[a + 2]);
        return 1;
    }
    // Sizes are taken from the stream's own parameter sets by the writer; these only label it.
    FrameInfoMap key = map({{"frametype", 86}, {"framesubtype", 1}, {"encodetype", 2}, {"rate", rate}});
    FrameInfoMap other = map({{"frametype", 86}, {"framesubtype", 2}, {"encodetype", 2}, {"rate", rate}});
    FrameInfoMap aac = map({{"frametype", 65}, {"encodetype", 33}, {"samplespersec", sampleRate},
                            {"channels", channels}, {"bitspersample", 16}});

    AccessUnits units(video);
    size_t vBegin = 0, vEnd = 0, aPos = 0;
    bool vKey = false;
    bool haveVideo = units.next(vBegin, vEnd, vKey);
    uint64_t videoCount = 0, audioCount = 0;
    bool ok = true;
    while (ok && (haveVideo || aPos + 7 <= audio.size)) {
        const uint8_t* f = audio.data + aPos;
        const size_t aLen = aPos + 7 <= audio.size ? (size_t(f[3] & 3) << 11) | (size_t(f[4]) << 3) | (f[5] >> 5) : 0;
        const bool haveAudio = aLen >= 7 && f[0] == 0xFF && aPos + aLen <= audio.size;
        // Whichever frame starts first in time goes next (video first at equal times).
        const bool audioFirst = haveAudio
            && (!haveVideo || audioCount * 1024 * uint64_t(rate) < videoCount * uint64_t(sampleRate));
        if (audioFirst) {
            ok = pkg->inputFrame(f, int(aLen), aac);
            aPos += aLen;
            ++audioCount;
            audio.consumed(aPos);
        } else if (haveVideo) {
            ok = pkg->inputFrame(video.data + vBegin, int(vEnd - vBegin), vKey ? key : other);
            ++videoCount;
            video.consumed(vEnd);
            haveVideo = units.next(vBegin, vEnd, vKey);
        } else {
            break; // audio bytes that are no ADTS frame end the audio
        }
    }
    ok = pkg->close() && ok;
    if (!ok)
        std::fprintf(stderr, "%s: writing %s failed\n", argv[0], argv[a + 2]);
    return ok ? 0 : 1;
}
