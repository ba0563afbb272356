/*
 * Connects callers that describe frames by string keys, or by a C-style record, with the writers
 * that build containers and streams. A name is looked up to get a type, makeWriter supplies the
 * writer, and frameInfoToRecord turns the key map into the record the writer reads. Writers answer
 * through a callback: CFilePackage gathers the output and writes it to a file or passes it to a
 * procedure, while CStreamPackage holds it until getPacket. A file package must be opened before
 * frames and closed after them, because the writer is stopped in close.
 */
#include "StreamPackage/StreamPackage.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "Infra/Error.h"
#include "Infra/Log.h"
#include "StreamPackage/Mp4Packet.h"
#include "StreamPackage/PsPacket.h"
#include "StreamPackage/TsPacket.h"

namespace Orvex {
namespace StreamPackage {

using Infra::setLastError;
typedef Infra::flex_string<char> Key;

namespace {

struct NameRow
{
    const char* upper;
    const char* lower;
    int type;
};

// ASF and FLV stand in both tables with different types, one for files and one for streams, so a
// name has to be looked up in the table of its component.
const NameRow kFileNames[] = {
    {"MOV64", "mov64", packageMov64}, {"MP464", "mp464", packageMp464}, {"MP4NOSEEK", "mp4noseek", packageMp4NoSeek},
    {"MP4", "mp4", packageMp4},       {"3GP", "3gp", package3gp},       {"MOV", "mov", packageMov},
    {"ASF", "asf", packageAsfFile},   {"MKV", "mkv", packageMkv},       {"AVI", "avi", packageAvi},
    {"DAV", "dav", packageDav},       {"FLV", "flv", packageFlvFile},   {"WAV", "wav", packageWav},
};

const NameRow kStreamNames[] = {
    {"ASF", "asf", packageAsfStream}, {"FLV", "flv", packageFlvStream}, {"DAV", "dav", packageDav},
    {"RTP", "rtp", packageRtp},       {"TS", "ts", packageTs},          {"PS", "ps", packagePs},
    {"QZPS", "qzps", packageQzps},    {"ZOVIRI", "zoviri", packageZoviri},
};

// Accepts a name wholly in upper or wholly in lower case: "MP4" and "mp4" match, "Mp4" gives -1,
// as does null.
template <size_t N>
int lookup(const NameRow (&rows)[N], const char* name)
{
    if (!name)
        return -1;
    for (const NameRow& r : rows)
        if (std::strcmp(name, r.upper) == 0 || std::strcmp(name, r.lower) == 0)
            return r.type;
    return -1;
}

// Leaves value alone when the key is missing and adds nothing to the map. Present values are cut
// to their low 32 bits.
bool find(const FrameInfoMap& info, const char* key, int32_t& value)
{
    FrameInfoMap::const_iterator it = info.find(Key(key));
    if (it == info.end())
        return false;
    value = int32_t(uint64_t(it->second));
    return true;
}

// Indexing creates a missing key, so the caller's map holds the key afterwards. That is why the
// map is passed around without const.
int32_t insertOnRead(FrameInfoMap& info, const char* key)
{
    return int32_t(uint64_t(info[Key(key)]));
}

int mapFrameKind(int32_t v)
{
    switch (v) {
    case 65: return frameAudio;
    case 86: return frameVideo;
    case 88: return frameExtension;
    default: return frameNone;
    }
}

// Results 0 and 18 are the ones CPsPacket treats as key frames. Unknown or missing values become
// 20, so they are not mistaken for one.
int mapSubType(int32_t v)
{
    switch (v) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    case 9: return 8;
    case 25: return 18;
    case 26: return 19;
    default: return 20;
    }
}

// Several inputs share a result, for example 6 and 23 both give 9, so the mapping cannot be
// reversed and the result has to be read together with the frame kind. Unknown values give 0.
int mapEncodeType(int32_t v)
{
    switch (v) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 11;
    case 5: return 12;
    case 6: return 9;
    case 7: return 35;
    case 13: return 129;
    case 21: return 7;
    case 22: return 8;
    case 23: return 9;
    case 24: return 10;
    case 25: return 11;
    case 26: return 12;
    case 27: return 13;
    case 28: return 14;
    case 29: return 15;
    case 30: return 16;
    case 31: return 22;
    default: break;
    }
    if (v >= 33 && v <= 41)
        return v - 7; // 33 AAC -> 26 ... 41 -> 34
    return 0;
}

int threadId()
{
    return int(syscall(SYS_gettid));
}

Infra::CBuildVersion componentVersion()
{
    return Infra::CBuildVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Mar  3 2016");
}

} // namespace

int filePackageType(const char* name)
{
    return lookup(kFileNames, name);
}

int streamPackageType(const char* name)
{
    return lookup(kStreamNames, name);
}

// Fills rec from the map. Nothing is copied from data, and rec.blocks points into the blocks
// vector, so both must outlive rec and the vector must not be resized while rec is in use.
void frameInfoToRecord(const unsigned char* data, int length, FrameInfoMap& info, bool forPacket,
                       PackageFrameInfo& rec, std::vector<PackageBlock>& blocks)
{
    // Clears the record first, so that a key missing from the map reads as 0.
    std::memset(&rec, 0, sizeof rec);
    // The same mark inputPackageFrame demands of records built by callers.
    rec.size = kFrameInfoTag;
    rec.data = data;
    rec.length = length;
    rec.frameKind = mapFrameKind(insertOnRead(info, "frametype"));
    rec.subType = mapSubType(insertOnRead(info, "framesubtype"));
    rec.encodeType = mapEncodeType(insertOnRead(info, "encodetype"));

    int32_t v;
    if (find(info, "timestamp", v))
        rec.timeStamp = uint32_t(v);

    int32_t year = 0;
    // Without a year the absolute time stays 0, which writers can read as not given; the Qzps
    // stream map then falls back on its own time.
    if (find(info, "year", year) && year != 0) {
        struct tm t;
        std::memset(&t, 0, sizeof t);
        int32_t part = 0;
        t.tm_year = year - 1900;
        t.tm_mon = (find(info, "month", part) ? part : 0) - 1;
        t.tm_mday = find(info, "day", part) ? part : 0;
        t.tm_hour = find(info, "hour", part) ? part : 0;
        t.tm_min = find(info, "minute", part) ? part : 0;
        t.tm_sec = find(info, "second", part) ? part : 0;
        // Leaves it to mktime to find out whether daylight saving applies; the fields are taken as
        // local time.
        t.tm_isdst = -1;
        time_t s = mktime(&t);
        rec.absoluteTime = s == time_t(-1) ? 0 : uint32_t(s);
    }

    // Picture and sound keys are read for their own frame kind only; a width sent along with an
    // audio frame is ignored.
    if (rec.frameKind == frameVideo) {
        if (find(info, "width", v))
            rec.width = v;
        if (find(info, "height", v))
            rec.height = v;
        if (find(info, "rate", v))
            rec.frameRate = v;
        if (find(info, "deinterlace", v))
            rec.deinterlace = v;
    } else if (rec.frameKind == frameAudio) {
        if (find(info, "samplespersec", v))
            rec.samplesPerSecond = v;
        if (find(info, "bitspersample", v))
            rec.bitsPerSample = v;
        if (find(info, "channels", v))
            rec.channels = v;
        if (!forPacket && find(info, "bitrate", v))
            rec.bitRate = v;
    }

    blocks.clear();
    int32_t n = 0, m = 0;
    // Block data is used when both dimensions are present and not zero.
    if (find(info, "n_slice", n) && find(info, "m_slice", m) && n != 0 && m != 0) {
        rec.blockFlag = 1;
        rec.blockN = n;
        rec.blockM = m;
        // Multiplying as 64-bit values keeps the product of two 32-bit numbers from overflowing
        // before it is compared with the limit.
        const uint64_t count = uint64_t(uint32_t(n)) * uint64_t(uint32_t(m));
        // Negative dimensions, 2^28 blocks or more, or a failed allocation leave the vector empty:
        // the record then still has blockFlag and both dimensions, but a null blocks pointer.
        if (n > 0 && m > 0 && count < (1ull << 28)) {
            try {
                blocks.assign(size_t(count), PackageBlock());
            } catch (const std::bad_alloc&) {
                blocks.clear();
            }
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Keys count from 1: a 2 by 3 layout reads blockpos_left_1 to blockpos_left_6.
            const std::string suffix = std::to_string(i + 1);
            PackageBlock& b = blocks[i];
            std::memset(&b, 0, sizeof b);
            if (find(info, ("blockpos_left_" + suffix).c_str(), v))
                b.left = uint16_t(v);
            if (find(info, ("blockpos_top_" + suffix).c_str(), v))
                b.top = uint16_t(v);
            if (find(info, ("blockpos_right_" + suffix).c_str(), v))
                b.right = uint16_t(v);
            if (find(info, ("blockpos_bottom_" + suffix).c_str(), v))
                b.bottom = uint16_t(v);
            if (find(info, ("blockdata_offset_" + suffix).c_str(), v))
                b.dataOffset = uint32_t(v);
        }
        rec.blocks = blocks.empty() ? nullptr : blocks.data();
    }

    if (find(info, "rotationangle", v))
        rec.rotationAngle = v;
    // These two keys are read on the way to a caller's packet only, just as the bit rate above is
    // read on the other way only.
    if (forPacket) {
        if (find(info, "tpcompanytype", v))
            rec.companyType = uint16_t(v);
        if (find(info, "tpstreamheaderlen", v))
            rec.streamHeaderLength = uint16_t(v);
    }
}

namespace {

// Records the error for callers that report a missing writer; some methods below test the pointer
// themselves and return false without setting one.
bool haveWriter(const CPackage* writer)
{
    if (writer)
        return true;
    setLastError(errorNoWriter);
    return false;
}

// Both components hand a frame to their writer the same way.
bool feedWriter(CPackage* writer, const unsigned char* data, int length, FrameInfoMap& info)
{
    if (!haveWriter(writer))
        return false;
    // Record and blocks end with this call, so a writer has to copy whatever it needs later.
    PackageFrameInfo rec;
    std::vector<PackageBlock> blocks;
    frameInfoToRecord(data, length, info, false, rec, blocks);
    if (writer->inputFrame(&rec, nullptr) != packageOk) {
        setLastError(errorFrameRefused);
        return false;
    }
    return true;
}

} // namespace

// --- interface defaults: operations the implementation does not provide --------------------

#define ORVEX_NOT_PROVIDED                                   \
    setLastError(Component::errorNotImplemented);            \
    return false

bool IFilePackage::openWithProc(const PackageDataProc&) { ORVEX_NOT_PROVIDED; }
bool IFilePackage::open(const char*) { ORVEX_NOT_PROVIDED; }
bool IFilePackage::inputFrame(const unsigned char*, int, FrameInfoMap&) { ORVEX_NOT_PROVIDED; }
bool IFilePackage::close() { ORVEX_NOT_PROVIDED; }
bool IFilePackage::getIndexInfo(PackageDataPtr&, FrameInfoMap&) { ORVEX_NOT_PROVIDED; }
bool IFilePackage::setOption(const char*, int64_t) { ORVEX_NOT_PROVIDED; }
bool IStreamPackage::inputFrame(const unsigned char*, int, FrameInfoMap&) { ORVEX_NOT_PROVIDED; }
bool IStreamPackage::getPacket(PackageDataPtr&) { ORVEX_NOT_PROVIDED; }
bool IStreamPackage::inputFrameToPacket(const unsigned char*, int, FrameInfoMap&, Memory::CPacket&) { ORVEX_NOT_PROVIDED; }
bool IStreamPackage::setOption(const char*, int64_t) { ORVEX_NOT_PROVIDED; }
bool IStreamPackage::getOption(const char*, int64_t*) { ORVEX_NOT_PROVIDED; }
bool IStreamPackage::setOptionData(const char*, const unsigned char*, int) { ORVEX_NOT_PROVIDED; }
bool IStreamPackage::getOptionData(const char*, PackageDataPtr&) { ORVEX_NOT_PROVIDED; }

// --- FilePackage ---------------------------------------------------------------------------

namespace {
// Small frames gathered into writes of this size keep the system calls per file few.
const size_t kPendingBytes = 1 << 20;
} // namespace


// An unknown name gives type -1. The constructor itself reports nothing; the methods that need a
// writer test the pointer.
CFilePackage::CFilePackage(const Infra::flex_string<char>& name)
    : m_writer(makeWriter(filePackageType(name.c_str()), nullptr)), m_filePosition(0), m_writeFailed(false),
      m_audioSkip(-1), m_audioPlay(-1)
{
}

// Writes what was gathered and closes the file, but does not stop the writer. Whatever a writer
// emits at stop reaches the file through close alone.
CFilePackage::~CFilePackage()
{
    delete m_writer;
    if (m_file.isOpen()) {
        flushPending();
        m_file.close();
    }
}

Infra::CBuildVersion CFilePackage::getVersion()
{
    return componentVersion();
}

// Plain function for the writer's callback; context is the object that startWriter registered.
void CFilePackage::outputProc(PackageOutput* out, void* context)
{
    static_cast<CFilePackage*>(context)->onOutput(out);
}

// A short or failed write sets m_writeFailed, which stays set until the writer is started again.
// The caller learns of it from inputFrame or close, since the callback has no result.
void CFilePackage::writeThrough(const uint8_t* data, uint32_t length)
{
    int64_t written = length ? m_file.write(data, length) : 0;
    if (written < 0)
        written = 0;
    if (uint64_t(written) != length)
        m_writeFailed = true;
}

void CFilePackage::flushPending()
{
    if (m_pending.empty())
        return;
    writeThrough(m_pending.data(), uint32_t(m_pending.size()));
    m_pending.clear();
}

// Takes one piece of output from the writer. m_filePosition is where the next byte belongs,
// gathered bytes included, so it runs ahead of the real file position while m_pending is not
// empty.
void CFilePackage::onOutput(PackageOutput* out)
{
    if (m_file.isOpen()) {
        // Type 0 counts from the start of the file and type 1 from the current position: at 500,
        // offset 0 of type 1 gives 500 and is simply gathered, while offset 40 of type 0 forces a
        // seek. Other types give -1, which matches no position and so leads to a seek too.
        int64_t target;
        if (out->offsetType == 0)
            target = out->offset;
        else if (out->offsetType == 1)
            target = int64_t(m_filePosition) + out->offset;
        else
            target = -1;
        if (target != int64_t(m_filePosition)) {
            // A piece elsewhere in the file: what was gathered goes first.
            flushPending();
            // The flush before this also brings the real file position up to date, without which a
            // relative seek would start from the wrong place.
            m_filePosition = m_file.seek(out->offset, out->offsetType);
        }
        // Pieces are gathered up to 1 MiB. One that no longer fits pushes the gathered bytes out
        // first to keep the order; it then starts a new gathering, or is written directly when it
        // is itself 1 MiB or more.
        if (m_pending.size() + out->length <= kPendingBytes) {
            m_pending.insert(m_pending.end(), out->data, out->data + out->length);
        } else {
            flushPending();
            if (out->length < kPendingBytes)
                m_pending.assign(out->data, out->data + out->length);
            else
                writeThrough(out->data, out->length);
        }
        // Moves on by the full length even after a failed write, so positions stay those the
        // writer reckons with.
        m_filePosition += out->length;
        return;
    }
    // Reached when no file is open: an open file takes precedence over the procedure. Offset and
    // type are passed on as they came, leaving the positioning to the receiver.
    if (!m_proc.empty()) {
        FrameInfoMap map;
        map[Key("fileoffset")] = out->offset;
        map[Key("offsettype")] = out->offsetType;
        PackageDataPtr data(new CStreamPackageDataImpl(out->data, int(out->length)));
        m_proc(map, data);
    }
}

// Registers the callback before init and start, so that output produced by these already has a
// receiver. Resetting the audio edit here means package_audio_skip and package_audio_play have to
// be set after opening.
void CFilePackage::startWriter()
{
    m_writeFailed = false;
    m_audioSkip = m_audioPlay = -1;
    m_writer->setCallback(&CFilePackage::outputProc, this);
    m_writer->init();
    m_writer->start(nullptr, nullptr);
}

bool CFilePackage::openWithProc(const PackageDataProc& proc)
{
    if (proc.empty())
        return false;
    if (!haveWriter(m_writer))
        return false;
    m_proc = proc;
    startWriter();
    return true;
}

bool CFilePackage::open(const char* path)
{
    if (!haveWriter(m_writer))
        return false;
    // A file still open from an earlier call is completed with its gathered bytes and closed,
    // without stopping the writer.
    if (m_file.isOpen()) {
        flushPending();
        m_file.close();
    }
    // Bytes left from the former file must not end up in the new one.
    m_pending.clear();
    if (!path || !m_file.open(path, Infra::modeWrite | Infra::modeNoInherit | Infra::modeCreate)) {
        setLastError(errorOpenFile);
        return false;
    }
    m_filePosition = 0;
    // Taken once, so that gathering small frames does not keep reallocating.
    m_pending.reserve(kPendingBytes);
    startWriter();
    return true;
}

bool CFilePackage::inputFrame(const unsigned char* data, int length, FrameInfoMap& info)
{
    if (!feedWriter(m_writer, data, length, info))
        return false;
    // Since output is gathered, a failure shows when a block is flushed: it may be reported
    // several frames after the one whose bytes were lost, or not until close.
    if (m_writeFailed) {
        // The file did not take every byte: the export is incomplete.
        setLastError(errorOpenFile);
        return false;
    }
    return true;
}

// Finishes the file in a fixed order: audio edit, stop, deinit, flush, close. Stop can still send
// output through onOutput, so the file must be open then and flushed afterwards.
bool CFilePackage::close()
{
    if (!haveWriter(m_writer))
        return false;
    // The box tree is written at stop: the edit goes in before.
    if (auto* mp4 = dynamic_cast<CMp4Packet*>(m_writer))
        if (m_audioSkip >= 0 && m_audioSkip <= int64_t(UINT32_MAX) && m_audioPlay > 0)
            mp4->setAudioEdit(uint32_t(m_audioSkip), uint64_t(m_audioPlay));
    // Clears the edit so that it does not carry over to the next file.
    m_audioSkip = m_audioPlay = -1;
    m_writer->stop(nullptr, nullptr);
    m_writer->deinit();
    if (m_file.isOpen()) {
        flushPending();
        m_file.flush();
        m_file.close();
    }
    // Read after the last flush, so that a failure in the final bytes counts as well.
    bool ok = !m_writeFailed;
    m_proc.reset();
    if (!ok)
        setLastError(errorOpenFile);
    return ok;
}

// Returns false without touching data or info unless the writer reports a positive result and a
// non-empty index. seekpos and seektype tell the caller where in the output the bytes belong.
bool CFilePackage::getIndexInfo(PackageDataPtr& data, FrameInfoMap& info)
{
    if (!m_writer)
        return false;
    PackageIndexInfo index;
    std::memset(&index, 0, sizeof index);
    if (m_writer->getIndexInfo(&index) <= 0)
        return false;
    if (!index.data || int(index.length) <= 0)
        return false;
    data = PackageDataPtr(new CStreamPackageDataImpl(index.data, int(index.length)));
    info[Key("seekpos")] = int64_t(index.seekPosition);
    info[Key("seektype")] = index.seekType;
    return true;
}

// Both values are merely stored here and used at close, where the edit is passed on to an MP4
// writer if skip fits 32 bits without sign and play is above zero. Unknown keys are accepted with
// true.
bool CFilePackage::setOption(const char* key, int64_t value)
{
    if (!m_writer)
        return false;
    if (key && std::strcmp(key, "package_audio_skip") == 0)
        m_audioSkip = value;
    else if (key && std::strcmp(key, "package_audio_play") == 0)
        m_audioPlay = value;
    return true;
}

// Creating the factory object registers it under the interface name and destroying it removes it,
// so the object must live as long as the component is to be found.
CFilePackage::CFactory::CFactory()
{
    registerFactory(IFilePackage::interfaceName());
}

CFilePackage::CFactory::~CFactory()
{
    unregisterFactory(IFilePackage::interfaceName());
}

IFilePackage* CFilePackage::CFactory::create(const Infra::flex_string<char>& name)
{
    return new (std::nothrow) CFilePackage(name);
}

// --- StreamPackage -------------------------------------------------------------------------

CStreamPackage::CStreamPackage(const Infra::flex_string<char>& name)
    : m_writer(makeWriter(streamPackageType(name.c_str()), nullptr)), m_packetReady(false)
{
    // The writer is initialised once for the life of the object. This class does not call start,
    // so a writer used through it has to work after init alone.
    if (m_writer) {
        m_writer->setCallback(&CStreamPackage::outputProc, this);
        m_writer->init();
    }
}

CStreamPackage::~CStreamPackage()
{
    if (m_writer) {
        m_writer->deinit();
        delete m_writer;
    }
}

Infra::CBuildVersion CStreamPackage::getVersion()
{
    return componentVersion();
}

// One flag and no queue: when a writer outputs several times before getPacket is called, a single
// packet can be fetched. For RTP, setting rtp_packet_output_all_flag to 1 delivers all units of a
// frame in one output.
void CStreamPackage::outputProc(PackageOutput* out, void* context)
{
    CStreamPackage* self = static_cast<CStreamPackage*>(context);
    self->m_packet.set(out->data, int(out->length));
    self->m_packetReady = true;
}

bool CStreamPackage::inputFrame(const unsigned char* data, int length, FrameInfoMap& info)
{
    return feedWriter(m_writer, data, length, info);
}

bool CStreamPackage::getPacket(PackageDataPtr& packet)
{
    // Each packet is handed out once; a second call without new output gives errorNoPacket.
    if (!m_packetReady) {
        setLastError(errorNoPacket);
        return false;
    }
    packet = PackageDataPtr(new CStreamPackageDataImpl(m_packet.getBuffer(), m_packet.getLength()));
    m_packetReady = false;
    return true;
}

bool CStreamPackage::inputFrameToPacket(const unsigned char* data, int length, FrameInfoMap& info,
                                        Memory::CPacket& packet)
{
    // Refused without setting an error, unlike a frame the writer turns down below.
    if (!m_writer || !packet.valid())
        return false;
    PackageFrameInfo rec;
    std::vector<PackageBlock> blocks;
    frameInfoToRecord(data, length, info, true, rec, blocks);
    // The PS and RTP writers also call the output callback here, so the same bytes become
    // available to getPacket as well.
    if (m_writer->inputFrameToPacket(&rec, packet) != packageOk) {
        setLastError(errorFrameRefused);
        return false;
    }
    return true;
}

namespace {

// Translates a key to its option; option is left unset when false is returned, so callers must
// test the result before using it.
bool rtpOptionOf(const char* key, IRtpPackageOptions::Option& option)
{
    static const struct
    {
        const char* key;
        IRtpPackageOptions::Option option;
    } rows[] = {
        {"max_rtp_packet_length", IRtpPackageOptions::optionMaxPacketLength},
        {"rtp_sequence_number", IRtpPackageOptions::optionSequenceNumber},
        {"rtp_timestamp", IRtpPackageOptions::optionTimestamp},
        {"rtp_ssrc", IRtpPackageOptions::optionSsrc},
        {"rtp_audio_sample", IRtpPackageOptions::optionAudioSample},
        {"rtp_payload_type", IRtpPackageOptions::optionPayloadType},
        {"rtp_packet_output_all_flag", IRtpPackageOptions::optionOutputAll},
    };
    if (!key)
        return false;
    for (const auto& r : rows)
        if (std::strcmp(key, r.key) == 0) {
            option = r.option;
            return true;
        }
    return false;
}

// Returns null for anything but an RTP writer, which is how the option methods below skip RTP keys
// for other streams.
IRtpPackageOptions* rtpOptions(CPackage* writer)
{
    return writer && writer->getType() == packageRtp ? dynamic_cast<IRtpPackageOptions*>(writer) : nullptr;
}

} // namespace

namespace {
// The MPEG-2 writers' audio stamps: "package_video_pts" reads the video clock, "package_audio_pts"
// stamps the next audio frame (90 kHz units), for a caller whose audio comes late from a transcoder.
bool audioStampOption(CPackage* writer, const char* key, int64_t* read, int64_t write)
{
    // Returns true once the key is one of the two, even if the writer has no such clock, so that
    // the caller stops looking. A non-null read means get, null means set. The video clock can
    // only be read and the audio stamp only set; the opposite use changes nothing.
    if (!key)
        return false;
    const bool video = std::strcmp(key, "package_video_pts") == 0;
    if (!video && std::strcmp(key, "package_audio_pts") != 0)
        return false;
    if (auto* ps = dynamic_cast<CPsPacket*>(writer)) {
        if (video && read)
            *read = int64_t(ps->videoClock());
        else if (!video && !read)
            ps->stampNextAudio(uint64_t(write));
    } else if (auto* ts = dynamic_cast<CTsPacket*>(writer)) {
        if (video && read)
            *read = int64_t(ts->videoClock());
        else if (!video && !read)
            ts->stampNextAudio(uint64_t(write));
    }
    return true;
}
} // namespace

bool CStreamPackage::setOption(const char* key, int64_t value)
{
    if (!m_writer)
        return false;
    // Tried before the RTP keys. A key that neither knows is still accepted with true.
    if (audioStampOption(m_writer, key, nullptr, value))
        return true;
    IRtpPackageOptions::Option option;
    if (IRtpPackageOptions* rtp = rtpOptions(m_writer))
        if (rtpOptionOf(key, option))
            rtp->setRtpOption(option, uint32_t(uint64_t(value)));
    return true;
}

bool CStreamPackage::getOption(const char* key, int64_t* value)
{
    if (!m_writer)
        return false;
    // Needs a place to store the result, since a null pointer would be taken as a request to set.
    if (value && audioStampOption(m_writer, key, value, 0))
        return true;
    IRtpPackageOptions::Option option;
    IRtpPackageOptions* rtp = rtpOptions(m_writer);
    if (rtp && value && rtpOptionOf(key, option)) {
        uint32_t v = rtp->getRtpOption(option);
        // A stored 0 stands for the default, and the caller is shown the 1000 that packing really
        // uses. Other values pass through a signed 32-bit number, so 0xFFFFFFFF reads as -1.
        if (option == IRtpPackageOptions::optionMaxPacketLength)
            *value = v == 0 ? 1000 : int64_t(int32_t(v));
        else
            *value = int64_t(v);
    }
    // Unknown keys also return true, with value left as the caller had it.
    return true;
}

bool CStreamPackage::setOptionData(const char* key, const unsigned char* data, int length)
{
    if (!m_writer)
        return false;
    IRtpPackageOptions* rtp = rtpOptions(m_writer);
    if (rtp && key) {
        if (std::strcmp(key, "rtp_custom_data") == 0)
            return rtp->setCustomData(data, length);
        if (std::strcmp(key, "rtp_extension_data") == 0)
            return m_writer->setExtensionData(data, length) != 0;
    }
    return true;
}

bool CStreamPackage::getOptionData(const char* key, PackageDataPtr& data)
{
    if (!m_writer)
        return false;
    // Without an extension the returned object is built from null and length 0. For other keys or
    // writers data stays as it was, still with true.
    if (rtpOptions(m_writer) && key && std::strcmp(key, "rtp_extension_data") == 0) {
        void* bytes = nullptr;
        int length = 0;
        m_writer->getExtensionData(&bytes, &length);
        data = PackageDataPtr(new CStreamPackageDataImpl(static_cast<const uint8_t*>(bytes), length));
    }
    return true;
}

CStreamPackage::CFactory::CFactory()
{
    registerFactory(IStreamPackage::interfaceName());
}

CStreamPackage::CFactory::~CFactory()
{
    unregisterFactory(IStreamPackage::interfaceName());
}

IStreamPackage* CStreamPackage::CFactory::create(const Infra::flex_string<char>& name)
{
    return new (std::nothrow) CStreamPackage(name);
}

// Function-local statics make the first call register both factories and later calls do nothing;
// they are removed again when the program ends.
void registerFactories()
{
    static CFilePackage::CFactory fileFactory;
    static CStreamPackage::CFactory streamFactory;
    (void)fileFactory;
    (void)streamFactory;
}

// --- C-style entry points ------------------------------------------------------------------

CPackage* createPackage(int type, const PackageCreateParam* param)
{
    // 3GP and TS cannot be had by number here, although the name tables of the two components
    // still lead to them. Numbers outside the known range give null as well.
    if (type == package3gp || type == packageTs || type < 0 || type > packageZoviri)
        return nullptr;
    return makeWriter(type, param);
}

int destroyPackage(CPackage* writer)
{
    if (!writer)
        return 1;
    delete writer;
    return 0;
}

// The C-style calls use 1 for a missing writer and 3 for a bad argument or a failed step. A failed
// init keeps start from being called.
int startPackage(CPackage* writer, const void* startParam)
{
    if (!writer)
        return 1;
    if (writer->init() != 0)
        return 3;
    return writer->start(startParam, nullptr) != 0 ? 3 : 0;
}

int inputPackageFrame(CPackage* writer, const PackageFrameInfo* frame)
{
    if (!writer)
        return 1;
    if (!frame)
        return 3;
    // The size field serves as a mark of the record layout: a caller that was built with another
    // header, or did not fill the field, is refused before the writer reads the other fields.
    if (frame->size != kFrameInfoTag) {
        Infra::logError("[%s:%d] tid:%d, <StreamPackageAPI.h> not match! May cause unknown exception, Please update!\n",
                        __FILE__, __LINE__, threadId());
        return 3;
    }
    // From here on the result is the writer's own code, not one of the numbers above.
    return writer->inputFrame(frame, nullptr);
}

int stopPackage(CPackage* writer)
{
    if (!writer)
        return 1;
    // A writer that reports a failed stop is not deinitialised by this call.
    if (writer->stop(nullptr, nullptr) != 0)
        return 3;
    return writer->deinit() != 0 ? 3 : 0;
}

int getPackageIndexInfo(CPackage* writer, PackageIndexInfo* info)
{
    if (!writer)
        return 1;
    return writer->getIndexInfo(info);
}

// Copies a whole RTP parameter record into the writer. For another writer, or a kind other than 0,
// it does nothing and still reports 0.
int setPackageParam(CPackage* writer, int kind, const RtpPackageParam* param, unsigned size)
{
    if (!writer)
        return 1;
    if (!param)
        return 3;
    IRtpPackageOptions* rtp = rtpOptions(writer);
    if (!rtp || kind != 0)
        return 0;
    // A record shorter than ours would be read past its end.
    if (size < sizeof(RtpPackageParam))
        return 3;
    rtp->setRtpOption(IRtpPackageOptions::optionMaxPacketLength, param->maxPacketLength);
    // Holds the number the next packet is to carry; the writer stores one less.
    rtp->setRtpOption(IRtpPackageOptions::optionSequenceNumber, param->sequenceNumber);
    rtp->setRtpOption(IRtpPackageOptions::optionTimestamp, param->timestamp);
    rtp->setRtpOption(IRtpPackageOptions::optionSsrc, param->ssrc);
    rtp->setRtpOption(IRtpPackageOptions::optionAudioSample, param->audioSampleRate);
    rtp->setRtpOption(IRtpPackageOptions::optionPayloadType, param->payloadType);
    writer->setExtensionData(param->extensionData, int(param->extensionLength));
    // Only the low byte of the length counts, so 300 would be taken as 44. A null pointer leaves
    // the former custom bytes in place.
    rtp->setCustomData(param->customData, int(uint8_t(param->customLength)));
    rtp->setRtpOption(IRtpPackageOptions::optionOutputAll, param->outputAllFlag);
    return 0;
}

// On entry *size is the room the caller has, on return the size filled in. It becomes 0 when there
// is nothing to report, for a writer other than RTP or a kind other than 0, and a record too small
// is refused with 3 before anything is written.
int getPackageParam(CPackage* writer, int kind, RtpPackageParam* param, unsigned* size)
{
    if (!writer)
        return 1;
    if (!param || !size)
        return 3;
    IRtpPackageOptions* rtp = rtpOptions(writer);
    if (!rtp || kind != 0) {
        *size = 0;
        return 0;
    }
    if (*size < sizeof(RtpPackageParam))
        return 3;
    uint32_t maxLength = rtp->getRtpOption(IRtpPackageOptions::optionMaxPacketLength);
    // Shows the default that packing uses in place of a stored 0, as getOption does.
    param->maxPacketLength = maxLength == 0 ? 1000 : maxLength;
    param->sequenceNumber = rtp->getRtpOption(IRtpPackageOptions::optionSequenceNumber);
    param->timestamp = rtp->getRtpOption(IRtpPackageOptions::optionTimestamp);
    param->ssrc = rtp->getRtpOption(IRtpPackageOptions::optionSsrc);
    param->audioSampleRate = rtp->getRtpOption(IRtpPackageOptions::optionAudioSample);
    param->payloadType = rtp->getRtpOption(IRtpPackageOptions::optionPayloadType);
    void* ext = nullptr;
    int extLength = 0;
    writer->getExtensionData(&ext, &extLength);
    // This pointer and customData refer to the writer's own copies: the caller must not free them,
    // nor use them after the data is replaced or the writer destroyed.
    param->extensionData = static_cast<const uint8_t*>(ext);
    param->extensionLength = uint32_t(extLength);
    rtp->getCustomData(&param->customData, &param->customLength);
    param->outputAllFlag = rtp->getRtpOption(IRtpPackageOptions::optionOutputAll);
    param->size = sizeof(RtpPackageParam);
    *size = sizeof(RtpPackageParam);
    return 0;
}

} // namespace StreamPackage
} // namespace Orvex
