/*
 * Makes AAC test streams, takes them apart, alters them and runs them through the decoder under
 * test. Encoded tones and reference PCM come from ffmpeg child processes, which write into one
 * temporary folder that is removed at normal exit. splitAdts turns a stream into header and
 * payload pairs; headers can be rewritten through AdtsFields, and joinFrames makes a stream again.
 * The ADIF and SBR makers start from the same split and write their new bits with Bits. Decoder
 * owns one handle and gathers the PCM of its calls, which decodeCut uses to deliver a stream in
 * pieces.
 */
#include "aac_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

extern char** environ;

namespace aactest {

bool runTo(const std::vector<std::string>& argv, const std::string& stdoutPath) {
    // The pointers borrow the strings in argv, which outlive the spawn, and a null pointer must
    // end the array. argv needs at least the program name, since args[0] is looked up in PATH.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdoutPath.empty())
        posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A child killed by a signal counts as failed too, as does one that ends with 127 because the
    // program could not be executed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run(const std::vector<std::string>& argv) { return runTo(argv, ""); }

namespace {
struct TempCleanup {
    std::string path;
    ~TempCleanup() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
}  // namespace

const std::string& tempDir() {
    static const std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "aacdec-test-XXXXXX").string();
        if (!mkdtemp(t.data())) std::abort();
        return t;
    }();
    static const TempCleanup cleanup{dir};  // destroyed before dir
    return dir;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string makeAdts(int rate, int channels, int bitRate, double seconds) {
    static std::map<std::string, std::string> cache;
    std::ostringstream key;
    key << rate << "_" << channels << "_" << bitRate << "_" << seconds;
    // The parameters serve as cache key and file name: 16000 Hz, 2 channels, 48000 bit/s and 1.0 s
    // give tone_16000_2_48000_1.aac. A repeated request starts no second encode.
    auto it = cache.find(key.str());
    if (it != cache.end()) return it->second;
    const std::string path = tempDir() + "/tone_" + key.str() + ".aac";
    std::ostringstream src;
    // Two different tones (and a chirp) so the channels can't be swapped unnoticed.
    if (channels == 1)
        src << "aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*(300+400*t)*t):s=" << rate << ":d=" << seconds;
    else
        src << "aevalsrc=0.4*sin(2*PI*440*t)+0.1*sin(2*PI*1300*t)|0.3*sin(2*PI*660*t)+0.2*sin(2*PI*(200+300*t)*t):s="
            << rate << ":d=" << seconds;
    const bool ok = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                         "-i", src.str(), "-c:a", "aac", "-b:a", std::to_string(bitRate), "-f", "adts",
                         path});
    EXPECT_TRUE(ok) << "ffmpeg could not make " << path;
    cache[key.str()] = path;
    return path;
}

std::vector<int16_t> ffmpegDecode(const std::string& path, int* rate, int* channels) {
    const std::string pcm = path + ".ref.s16";
    EXPECT_TRUE(run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "fatal", "-y", "-i", path,
                     "-f", "s16le", pcm}));
    Bytes b = readFile(pcm);
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    if (rate || channels) {
        const std::string info = path + ".info";
        EXPECT_TRUE(runTo({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=sample_rate,channels", "-of", "default=nw=1:nk=1", path},
                          info));
        std::ifstream in(info);
        int r = 0, c = 0;
        in >> r >> c;
        if (rate) *rate = r;
        if (channels) *channels = c;
    }
    return s;
}

std::vector<AdtsFrame> splitAdts(const Bytes& s) {
    std::vector<AdtsFrame> frames;
    size_t pos = 0;
    while (pos + 7 <= s.size()) {
        // The 13-bit length counts the header as well and spans three bytes: low bits 0 in byte 3,
        // then 0x20 and 0x1F, give 0x20 << 3 = 256.
        const int len = ((s[pos + 3] & 3) << 11) | (s[pos + 4] << 3) | (s[pos + 5] >> 5);
        const int hl = (s[pos + 1] & 1) ? 7 : 9;
        // Splitting ends at the first position that doesn't hold a whole frame, so a cut-off last
        // frame is left out. Since len is at least hl, pos moves on in each round.
        if (s[pos] != 0xFF || len < hl || pos + len > s.size()) break;
        AdtsFrame f;
        f.header.assign(s.begin() + pos, s.begin() + pos + hl);
        f.payload.assign(s.begin() + pos + hl, s.begin() + pos + len);
        frames.push_back(std::move(f));
        pos += len;
    }
    return frames;
}

AdtsFields readAdtsFields(const Bytes& h) {
    AdtsFields f;
    f.id = (h[1] >> 3) & 1;
    f.layer = (h[1] >> 1) & 3;
    // The bit says that protection is absent, so 0 means a CRC follows.
    f.crc = !(h[1] & 1);
    f.profile = h[2] >> 6;
    f.sampleRateIndex = (h[2] >> 2) & 15;
    f.channelConfig = ((h[2] & 1) << 2) | (h[3] >> 6);
    f.frameLength = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    f.rawBlocks = (h[6] & 3) + 1;
    return f;
}

// Inverse of readAdtsFields for the fields it carries; the other bits get fixed values.
// frameLength is written as given, so the caller must count header and payload into it first. With
// crc set, bytes 7 and 8 stay zero until the caller fills them.
Bytes adtsHeader(const AdtsFields& f) {
    Bytes h(f.crc ? 9 : 7, 0);
    h[0] = 0xFF;
    h[1] = static_cast<uint8_t>(0xF0 | (f.id << 3) | (f.layer << 1) | (f.crc ? 0 : 1));
    h[2] = static_cast<uint8_t>((f.profile << 6) | (f.sampleRateIndex << 2) | (f.channelConfig >> 2));
    h[3] = static_cast<uint8_t>(((f.channelConfig & 3) << 6) | ((f.frameLength >> 11) & 3));
    h[4] = static_cast<uint8_t>((f.frameLength >> 3) & 0xFF);
    // The five ones here and the six in the next byte form the 11-bit buffer fullness 0x7FF, which
    // marks a variable rate.
    h[5] = static_cast<uint8_t>(((f.frameLength & 7) << 5) | 0x1F);
    h[6] = static_cast<uint8_t>(0xFC | ((f.rawBlocks - 1) & 3));
    return h;
}

Bytes frameBytes(const AdtsFrame& f) {
    Bytes b = f.header;
    b.insert(b.end(), f.payload.begin(), f.payload.end());
    return b;
}

Bytes joinFrames(const std::vector<AdtsFrame>& frames) {
    Bytes b;
    for (const auto& f : frames) {
        Bytes one = frameBytes(f);
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

namespace {
// Writes bits with the highest first. n counts the bits so far, and a new zero byte is added
// whenever n reaches a byte boundary. On an empty writer, put(5, 4) writes 0101 and leaves the
// byte 0x50.
struct Bits {
    Bytes data;
    size_t n = 0;
    void put(uint32_t v, int k) {
        for (int i = k - 1; i >= 0; --i, ++n) {
            if ((n & 7) == 0) data.push_back(0);
            if ((v >> i) & 1) data.back() |= static_cast<uint8_t>(0x80 >> (n & 7));
        }
    }
    void align() {
        while (n & 7) put(0, 1);
    }
};
}  // namespace

// The first frame's header supplies rate and channels for the whole stream; at(0) throws if adts
// holds no frame. The ADTS headers, with their CRC words if present, are dropped because ADIF
// describes the stream once at its start.
Bytes adifFromAdts(const Bytes& adts, bool copyrightId, bool assocElement) {
    const auto frames = splitAdts(adts);
    const AdtsFields f = readAdtsFields(frames.at(0).header);
    Bits b;
    for (char c : std::string("ADIF")) b.put(static_cast<uint8_t>(c), 8);
    b.put(copyrightId, 1);
    if (copyrightId) {
        for (int i = 0; i < 9; ++i) b.put(0x41 + i, 8);
    }
    b.put(0, 1);           // original/copy
    b.put(0, 1);           // home
    b.put(1, 1);           // variable rate: no buffer fullness
    b.put(128000, 23);     // bit rate
    b.put(0, 4);           // one program config element
    // program config element: one front element, SCE or CPE
    b.put(0, 4);           // element tag
    b.put(1, 2);           // AAC LC
    b.put(f.sampleRateIndex, 4);
    b.put(1, 4);           // front
    b.put(0, 4);           // side
    b.put(0, 4);           // back
    b.put(0, 2);           // lfe
    b.put(assocElement, 3);  // data elements
    b.put(0, 4);           // coupling
    b.put(0, 1);
    b.put(0, 1);
    b.put(0, 1);
    // 1 announces a channel pair, 0 a single channel element.
    b.put(f.channelConfig == 2, 1);
    b.put(0, 4);           // front element tag
    if (assocElement) b.put(5, 4);
    b.align();
    b.put(3, 8);           // comment bytes
    b.put('a', 8);
    b.put('b', 8);
    b.put('c', 8);
    b.align();
    Bytes out = b.data;
    for (const auto& fr : frames) out.insert(out.end(), fr.payload.begin(), fr.payload.end());
    return out;
}

Bytes withSbrFill(const Bytes& adts) {
    std::vector<AdtsFrame> frames = splitAdts(adts);
    for (auto& fr : frames) {
        const Bytes& p = fr.payload;
        // The END element is the last "111" before the zero alignment bits.
        size_t last = p.size() * 8;
        while (last > 0 && !((p[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1)) --last;
        // last is now one past the final 1 bit, so the three END bits start at last - 3. For a
        // payload of 10 bytes ending in 0xE0, last falls from 80 to 75 and endAt is 72. Each
        // payload must contain an END element.
        const size_t endAt = last - 3;
        Bits b;
        for (size_t i = 0; i < endAt; ++i) b.put((p[i / 8] >> (7 - i % 8)) & 1, 1);
        b.put(6, 3);    // fill element
        b.put(5, 4);    // 5 bytes of extension payload
        b.put(0xD, 4);  // SBR data
        b.put(1, 1);    // with an SBR header
        b.put(0, 1);
        b.put(5, 4);    // start frequency
        b.put(9, 4);    // stop frequency
        b.put(0, 3);
        b.put(0, 2);
        b.put(0, 2);
        // Fills up to the announced size: 4 + 1 + 1 + 4 + 4 + 3 + 2 + 2 + 19 = 40 bits, or 5
        // bytes.
        b.put(0, 19);   // the rest of the payload
        b.put(7, 3);    // END
        b.align();
        fr.payload = b.data;
        AdtsFields f = readAdtsFields(fr.header);
        f.frameLength = static_cast<int>(fr.header.size() + fr.payload.size());
        fr.header = adtsHeader(f);
    }
    return joinFrames(frames);
}

double snrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& got) {
    double s = 0, e = 0;
    const size_t n = std::min(ref.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        s += double(ref[i]) * ref[i];
        const double d = double(ref[i]) - got[i];
        e += d * d;
    }
    // Identical samples would divide by zero, so they get a fixed high value. A reference of 100
    // against 90 gives s = 10000 and e = 100, hence 20 dB.
    if (e == 0) return 200.0;
    return 10.0 * std::log10(s / e);
}

Decoder::Decoder() {
    EXPECT_EQ(AAC_DEC_Init(&h_), 0);
}

Decoder::~Decoder() {
    if (h_) AAC_DEC_Cleanup(&h_);
}

int32_t Decoder::feed(const uint8_t* data, size_t n) {
    // Room for every frame this call could complete (a block is at least 4 bytes).
    const size_t frames = (n + AAC_DEC_INPUT_BUFFER_SIZE) / 4 + 1;
    // 4096 bytes are one stereo frame: 1024 samples of 2 bytes for 2 channels. The refill keeps
    // PCM of an earlier call from passing as new output, and out_.pcm must be set again because
    // assign may move the buffer.
    buf_.assign(frames * 4096, 0xA5);
    out_.pcm = buf_.data();
    const int32_t r = AAC_DEC_Decode(h_, data, static_cast<int32_t>(n), &out_);
    results.push_back(r);
    const size_t samples = static_cast<size_t>(out_.outputLength) / 2;
    const size_t at = pcm_.size();
    pcm_.resize(at + samples);
    if (samples) std::memcpy(pcm_.data() + at, buf_.data(), samples * 2);
    return r;
}

std::vector<int16_t> decodeCut(const Bytes& stream, const std::vector<size_t>& cuts) {
    Decoder d;
    size_t from = 0;
    for (size_t c : cuts) {
        // Offsets that would give an empty piece or lie past the end are passed over: 10 bytes
        // with cuts 3, 3 and 12 are fed as 0 to 3 and 3 to 10.
        if (c > from && c < stream.size()) {
            d.feed(stream.data() + from, c - from);
            from = c;
        }
    }
    if (from < stream.size()) d.feed(stream.data() + from, stream.size() - from);
    return d.pcm();
}

}  // namespace aactest
