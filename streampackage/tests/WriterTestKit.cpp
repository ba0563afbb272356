/*
 * Makes media sources with ffmpeg, feeds them through a writer and inspects the result with
 * ffprobe and ffmpeg, so both tools must be on the path. Sources encodes its files and cuts them
 * into Frame lists with times worked out from frame counts or byte positions. interleave merges
 * such lists, and writeAll turns each Frame into a record and drives a writer whose output
 * MemoryFile::proc gathers. The resulting bytes can be searched with findBytes, or saved with
 * writeFile and given to the probe and decode helpers.
 */
#include "WriterTestKit.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "StreamPackage/StreamPackage.h"

namespace WriterTest {

using namespace Orvex::StreamPackage;

CommandResult run(const std::string& command)
{
    CommandResult r{-1, std::string()};
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[65536];
    size_t n;
    // Reads to the end of the output before pclose, so a command that prints more than the pipe
    // holds can still finish writing.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string makeTempDir()
{
    char templ[] = "/tmp/spwriters-XXXXXX";
    char* d = mkdtemp(templ);
    return d ? std::string(d) : std::string();
}

void removeTree(const std::string& dir)
{
    // Has to match the template in makeTempDir: a path with another prefix is silently left alone,
    // and so is the empty string of a failed mkdtemp.
    if (dir.rfind("/tmp/spwriters-", 0) == 0)
        run("rm -rf '" + dir + "'");
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string checkerDir()
{
    // The environment variable overrides the folder fixed at compile time by the macro.
    const char* d = getenv("WRITERCHECK_DIR");
    return d ? d : WRITERCHECK_SOURCE_DIR;
}

PackageFrameInfo record(const uint8_t* data, int length, int kind, int subType, int encodeType)
{
    PackageFrameInfo r;
    std::memset(&r, 0, sizeof r);
    r.size = kFrameInfoTag;
    r.data = data;
    r.length = length;
    r.frameKind = kind;
    r.subType = subType;
    r.encodeType = encodeType;
    return r;
}

// Adds the fields that the longer form leaves at zero. The record points into f.data, so f must
// outlive it.
PackageFrameInfo record(const Frame& f)
{
    PackageFrameInfo r = record(f.data.data(), int(f.data.size()), f.kind, f.subType, f.encodeType);
    r.timeStamp = f.timeStamp;
    r.width = f.width;
    r.height = f.height;
    r.frameRate = f.frameRate;
    r.samplesPerSecond = f.samplesPerSecond;
    r.bitsPerSample = f.bitsPerSample;
    r.channels = f.channels;
    return r;
}

namespace {

// Ends the work at the command that failed, before its missing output is used. A tool that isn't
// installed ends up here too, since the shell then exits with 127.
void must(const CommandResult& r, const std::string& what)
{
    if (r.status != 0)
        throw std::runtime_error("making the test source failed: " + what);
}

// Splits a raw elementary stream file into its packets as ffprobe's parser cuts them.
std::vector<std::pair<std::vector<uint8_t>, bool>> split(const std::string& path)
{
    const std::vector<uint8_t> bytes = readFile(path);
    // Prints one line per packet, such as "812,0,K__" for 812 bytes at offset 0 with the key flag.
    // ffprobe uses its own field order, not the order asked for here.
    CommandResult r = run("ffprobe -v error -show_entries packet=pos,size,flags -of csv=p=0 '" + path + "'");
    must(r, "ffprobe " + path);
    std::vector<std::pair<std::vector<uint8_t>, bool>> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // size,pos,flags
        std::istringstream ls(line);
        std::string size, pos, flags;
        std::getline(ls, size, ',');
        std::getline(ls, pos, ',');
        std::getline(ls, flags, ',');
        const size_t s = std::stoul(size), p = std::stoul(pos);
        // A packet that reaches past the bytes read is left out rather than copied short.
        if (p + s > bytes.size())
            continue;
        out.emplace_back(std::vector<uint8_t>(bytes.begin() + long(p), bytes.begin() + long(p + s)),
                         flags.find('K') != std::string::npos);
    }
    return out;
}

std::vector<Frame> videoFrames(const std::string& path, int width, int height, int rate)
{
    std::vector<Frame> v;
    for (auto& p : split(path)) {
        Frame f;
        f.data = std::move(p.first);
        f.kind = frameVideo;
        f.subType = p.second ? 0 : 1;
        f.encodeType = 2;
        // v.size() is the index of the frame being added, so at 25 frames per second frame 7 gets
        // 280 ms. This needs sources without B frames, where decoding order is also display order.
        f.timeStamp = uint32_t(v.size() * 1000 / size_t(rate));
        f.width = width;
        f.height = height;
        f.frameRate = rate;
        v.push_back(std::move(f));
    }
    return v;
}

std::vector<Frame> codedAudio(const std::string& path, int encodeType, int rate, int samplesPerFrame)
{
    std::vector<Frame> v;
    for (auto& p : split(path)) {
        Frame f;
        f.data = std::move(p.first);
        f.kind = frameAudio;
        f.encodeType = encodeType;
        // Works from the total sample count so that rounding doesn't add up: 1024-sample frames at
        // 48000 Hz start at 0, 21, 42 and 64 ms. The product is taken in 64 bits to keep it from
        // overflowing.
        f.timeStamp = uint32_t(uint64_t(v.size()) * samplesPerFrame * 1000 / uint64_t(rate));
        f.samplesPerSecond = rate;
        f.bitsPerSample = 16;
        f.channels = 1;
        v.push_back(std::move(f));
    }
    return v;
}

std::vector<Frame> rawAudio(const std::string& path, int encodeType, int rate, int bits, size_t frameBytes)
{
    const std::vector<uint8_t> bytes = readFile(path);
    std::vector<Frame> v;
    const size_t bytesPerSecond = size_t(rate) * size_t(bits) / 8;
    // Cuts equal pieces and drops a shorter rest at the end. At 16 kHz and 16 bits a second has
    // 32000 bytes, so frames of 1280 bytes start 40 ms apart.
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        Frame f;
        f.data.assign(bytes.begin() + long(at), bytes.begin() + long(at + frameBytes));
        f.kind = frameAudio;
        f.encodeType = encodeType;
        f.timeStamp = uint32_t(uint64_t(at) * 1000 / bytesPerSecond);
        f.samplesPerSecond = rate;
        f.bitsPerSample = bits;
        f.channels = 1;
        v.push_back(std::move(f));
    }
    return v;
}

} // namespace

Sources& Sources::get()
{
    // Built on the first call and destroyed at normal program exit, which is when the folder is
    // removed. Tests that don't call get() start no encoding.
    static Sources s;
    return s;
}

// The folder must exist before the first command writes into it. A failing command throws out of
// the constructor, so tests don't see a half-filled object.
Sources::Sources() : m_dir(makeTempDir())
{
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    // These options fix the frame layout: no B frames, a key frame at each 25th frame and no extra
    // ones at scene cuts. The parameter sets are repeated with the key frames.
    must(run(ff + "-f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p -bf 0 -g 25 "
                  "-x264-params repeat-headers=1:scenecut=0 -f h264 '" + m_dir + "/video.h264'"),
         "video");
    must(run(ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -ac 1 -c:a mp2 -b:a 64k -f mp2 '" + m_dir +
             "/audio.mp2'"),
         "mp2");
    must(run(ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -ac 1 -c:a aac -b:a 64k -f adts '" + m_dir +
             "/audio.aac'"),
         "aac");
    must(run(ff + "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 4 -ac 1 -f s16le '" + m_dir + "/audio.pcm'"),
         "pcm");
    must(run(ff + "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 4 -ac 1 -f s16le '" + m_dir + "/audio8k.pcm'"),
         "pcm 8k");
    must(run(ff + "-f lavfi -i sine=frequency=440:sample_rate=22050 -t 4 -ac 1 -f s16le '" + m_dir +
             "/audio22k.pcm'"),
         "pcm 22k");
    must(run(ff + "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 4 -ac 1 -f alaw '" + m_dir + "/audio.alaw'"),
         "alaw");
    m_video = videoFrames(m_dir + "/video.h264", 320, 240, 25);
    // For coded audio the last argument is the number of samples per frame: 1152 for MP2 and 1024
    // for AAC.
    m_mp2 = codedAudio(m_dir + "/audio.mp2", 31, 48000, 1152);
    m_aac = codedAudio(m_dir + "/audio.aac", 26, 48000, 1024);
    // For raw audio the last argument is the number of bytes per frame. In the 22050 Hz source
    // below, 1764 bytes of 44100 per second make 40 ms.
    m_pcm = rawAudio(m_dir + "/audio.pcm", 16, 16000, 16, 1280);
    m_pcm8k = rawAudio(m_dir + "/audio8k.pcm", 16, 8000, 16, 320);
    m_pcm22k = rawAudio(m_dir + "/audio22k.pcm", 16, 22050, 16, 1764);
    m_alaw = rawAudio(m_dir + "/audio.alaw", 14, 8000, 8, 160);
}

const std::vector<Frame>& Sources::longVideo() const
{
    // An empty list means the source hasn't been made yet; the list is mutable so that this const
    // method can fill it. Later calls return the same list without encoding again.
    if (m_long.empty()) {
        must(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -t 70 -c:v libx264 -pix_fmt "
                 "yuv420p -bf 0 -g 10 -x264-params repeat-headers=1:scenecut=0 -f h264 '" +
                 m_dir + "/long.h264'"),
             "long video");
        m_long = videoFrames(m_dir + "/long.h264", 64, 48, 5);
    }
    return m_long;
}

const std::vector<Frame>& Sources::mpeg4() const
{
    if (m_mpeg4.empty()) {
        must(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v mpeg4 -bf 0 -g 25 "
                 "-f m4v '" + m_dir + "/video.m4v'"),
             "mpeg4 video");
        m_mpeg4 = videoFrames(m_dir + "/video.m4v", 320, 240, 25);
        // videoFrames marks its frames with the encode type used for H.264, so the type is
        // replaced here.
        for (Frame& f : m_mpeg4)
            f.encodeType = 1;
    }
    return m_mpeg4;
}

Sources::~Sources()
{
    // Setting WRITERTEST_KEEP to any value leaves the sources and outputs on disk for a look after
    // the run.
    if (!getenv("WRITERTEST_KEEP"))
        removeTree(m_dir);
}

std::vector<Frame> interleave(const std::vector<Frame>& video, const std::vector<Frame>& audio)
{
    std::vector<Frame> out;
    size_t a = 0;
    for (const Frame& v : video) {
        // The comparison is strict, so at equal times video goes first: video at 0 and 40 with
        // audio at 0, 20 and 40 gives V0 A0 A20 V40 A40. Both lists must already be in time order.
        while (a < audio.size() && audio[a].timeStamp < v.timeStamp)
            out.push_back(audio[a++]);
        out.push_back(v);
    }
    while (a < audio.size())
        out.push_back(audio[a++]);
    return out;
}

void MemoryFile::proc(PackageOutput* out, void* context)
{
    MemoryFile* f = static_cast<MemoryFile*>(context);
    // Type 0 is an absolute offset; other types count from the end of the previous piece. A
    // negative target is ignored and leaves the position as it was.
    const int64_t at = out->offsetType == 0 ? out->offset : f->position + out->offset;
    if (at < 0)
        return;
    // Grows the file when a piece ends past it, and a gap is filled with zeros. A piece inside the
    // file overwrites bytes in place, which lets a writer patch its header later.
    if (uint64_t(at) + out->length > f->bytes.size())
        f->bytes.resize(size_t(at) + out->length);
    if (out->length)
        std::memcpy(f->bytes.data() + at, out->data, out->length);
    if (f->keepPieces)
        f->pieces.emplace_back(out->data, out->data + out->length);
    f->position = at + out->length;
}

// If the file can't be opened, fd is -1, so a test should check it before using proc.
DiskFile::DiskFile(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) {}

DiskFile::~DiskFile()
{
    if (fd >= 0)
        ::close(fd);
}

void DiskFile::proc(PackageOutput* out, void* context)
{
    DiskFile* f = static_cast<DiskFile*>(context);
    const int64_t at = out->offsetType == 0 ? out->offset : f->position + out->offset;
    uint32_t done = 0;
    while (done < out->length) {
        // pwrite takes an explicit offset and may write less than asked, so the loop goes on from
        // what is done. An error or a zero result ends it.
        const ssize_t n = ::pwrite(f->fd, out->data + done, out->length - done, at + done);
        if (n <= 0)
            break;
        done += uint32_t(n);
    }
    // Reports the number of bytes really written back to the writer, and the position moves by
    // that number alone.
    out->length = done;
    f->position = at + done;
}

// The writer keeps working with the address of file as its context, so file must stay in place
// until the writer is gone.
std::unique_ptr<CPackage> makeWriter(int type, MemoryFile& file)
{
    PackageCreateParam p;
    std::memset(&p, 0, sizeof p);
    p.size = 20;
    p.context = &file;
    p.output = &MemoryFile::proc;
    return std::unique_ptr<CPackage>(Orvex::StreamPackage::makeWriter(type, &p));
}

std::vector<uint8_t> writeAll(int type, const std::vector<Frame>& frames, const void* startParam)
{
    MemoryFile file;
    // Declared after file so that it is destroyed first, on the early return as well. An empty
    // result can mean that the type has no writer.
    std::unique_ptr<CPackage> w = makeWriter(type, file);
    if (!w)
        return {};
    w->init();
    w->start(startParam, nullptr);
    for (const Frame& f : frames) {
        PackageFrameInfo r = record(f);
        w->inputFrame(&r, nullptr);
    }
    // The bytes are complete only after stop, since a writer may still add an index or fill in
    // header fields there.
    w->stop(nullptr, nullptr);
    w->deinit();
    return file.bytes;
}

std::vector<std::string> probeStreams(const std::string& path)
{
    CommandResult r = run("ffprobe -v error -count_packets -show_entries "
                          "stream=index,codec_type,codec_name,nb_read_packets -of csv=p=0 '" + path + "'");
    // index,codec_name,codec_type,nb_read_packets -> "type name count"; programs list their streams again
    std::map<int, std::string> byIndex;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string index, name, type, n;
        std::getline(ls, index, ',');
        std::getline(ls, name, ',');
        std::getline(ls, type, ',');
        std::getline(ls, n, ',');
        if (index.empty())
            continue;
        // The numeric key puts stream 10 after stream 2, and a stream listed again replaces its
        // earlier entry instead of being counted twice.
        byIndex[std::stoi(index)] = type + " " + name + " " + n;
    }
    std::vector<std::string> lines;
    for (const auto& e : byIndex)
        lines.push_back(e.second);
    return lines;
}

std::vector<double> probePacketTimes(const std::string& path, const char* stream)
{
    CommandResult r = run(std::string("ffprobe -v error -select_streams ") + stream +
                          " -show_entries packet=pts_time,dts_time -of csv=p=0 '" + path + "'");
    std::vector<double> times;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // pts_time,dts_time: the presentation time where the container has one, else the decoding time
        const size_t comma = line.find(',');
        std::string pts = line.substr(0, comma), dts = comma == std::string::npos ? "" : line.substr(comma + 1);
        // Both "0.040000,N/A" and "N/A,0.040000" give 0.04. A packet without either time adds
        // nothing, so the list can be shorter than the packet count.
        const std::string& t = pts != "N/A" && !pts.empty() ? pts : dts;
        if (!t.empty() && t != "N/A")
            times.push_back(std::stod(t));
    }
    return times;
}

bool decodesCleanly(const std::string& path, std::string* messages)
{
    // Standard error is merged into the output, so one error message makes the result false even
    // when ffmpeg exits with 0. The null output decodes everything and stores nothing.
    CommandResult r = run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
    if (messages)
        *messages = r.out;
    return r.status == 0 && r.out.empty();
}

size_t findBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle, size_t from)
{
    // The size check comes before the subtraction, which would wrap around for a pattern longer
    // than the data. An empty pattern counts as not found.
    if (needle.empty() || hay.size() < needle.size() || from > hay.size() - needle.size())
        return std::string::npos;
    auto it = std::search(hay.begin() + long(from), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

size_t countBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    size_t n = 0;
    // Moves on by one byte after a match, so overlapping matches count: the pattern 1 1 occurs
    // twice in 1 1 1.
    for (size_t at = findBytes(hay, needle); at != std::string::npos; at = findBytes(hay, needle, at + 1))
        ++n;
    return n;
}

} // namespace WriterTest
