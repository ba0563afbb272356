/*
 * Puts the core analysers behind the library's file and stream parser interfaces. Core result
 * codes are translated into library errors, and frame records go through buildFrameInfoMap to
 * become a map plus a data object. A file parser only remembers its path in open; startIndex hands
 * the file to the analyser, which delivers frames through onIndexFrame, and the resulting offsets
 * can later fetch single frames. A stream parser is fed with inputData and drained with
 * getNextFrame. registerFactories sets up both factories and the error texts.
 */
#include "StreamParser/ParserComponents.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace Orvex {
namespace StreamParser {

namespace {

typedef Infra::flex_string<char> Key;

Infra::CBuildVersion componentVersion()
{
    return Infra::CBuildVersion("Application", 1, 0, 0, "$Rev: 23572 $", __DATE__);
}

// The result convention of the operations that call the core.
bool reportCore(int coreCode)
{
    // Set on success as well, so an earlier error does not linger. The return value tests the core
    // code itself, not its translation, so a code unknown to libraryErrorOf still counts as
    // failure.
    Infra::setLastError(libraryErrorOf(coreCode));
    return coreCode == 0;
}

// The error texts as they are registered: GBK (code page 936).
const char* const kErrorTexts[10] = {
    "\xB3\xC9\xB9\xA6",
    "\xCE\xDE\xD0\xA7\xBE\xE4\xB1\xFA",
    "\xC2\xEB\xC1\xF7\xC0\xE0\xD0\xCD\xB2\xBB\xD6\xA7\xB3\xD6\xBD\xE2\xCE\xF6",
    "\xC4\xDA\xB2\xBF\xCF\xDF\xB3\xCC\xB3\xF6\xB4\xED",
    "\xB2\xCE\xCA\xFD\xD3\xD0\xCE\xF3",
    "\xCE\xC4\xBC\xFE\xB4\xF2\xBF\xAA\xB3\xF6\xB4\xED\xA3\xAC\xBF\xC9\xC4\xDC\xD2\xD1\xB1\xBB\xBB\xA5\xB3\xE2\xB4\xF2"
    "\xBF\xAA",
    "\xCE\xC4\xBC\xFE\xB6\xC1\xC8\xA1\xB3\xF6\xB4\xED",
    "\xC2\xEB\xC1\xF7\xB8\xF1\xCA\xBD\xD3\xD0\xCE\xF3\xA3\xAC\xCE\xDE\xB7\xA8\xBC\xCC\xD0\xF8\xBD\xE2\xCE\xF6",
    "\xC4\xDA\xB2\xBF\xBB\xBA\xB3\xE5\xD2\xE7\xB3\xF6",
    "\xCF\xB5\xCD\xB3\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3",
};

// Only the AES key is an option the analysers take; other keys are accepted and ignored.
template <class Analyzer>
bool setAnalyzerOption(Analyzer& analyzer, const char* key, const void* value, int length)
{
    // A null key or value is refused without touching the last error.
    if (!key || !value)
        return false;
    if (std::strcmp(key, "encryptkey_aes") != 0)
        return true;
    return reportCore(analyzer.SetExtInfo(1, static_cast<const char*>(value), length));
}

} // namespace

int libraryErrorOf(int coreCode)
{
    // Several core codes share one library error, for instance 2, 3 and 15, so the core code
    // cannot be recovered from the result. Zero and unlisted codes give parserOk.
    switch (coreCode) {
    case 1: return parserBadHandle;
    case 2:
    case 3:
    case 15: return parserTypeNotSupported;
    case 4:
    case 5: return parserThreadError;
    case 6:
    case 7: return parserBadParameter;
    case 8:
    case 10: return parserReadError;
    case 9: return parserFormatError;
    case 11: return parserOpenFailed;
    case 12: return parserBufferOverflow;
    case 13: return parserNoMemory;
    case 14: return parserNoFrame;
    default: return parserOk;
    }
}

int streamTypeFromName(const char* name)
{
    static std::mutex lock;
    static std::unordered_map<std::string, int> table;
    static std::atomic<bool> filled{false};
    // Acquire pairs with the release store below: a thread that sees true also sees the complete
    // table, and can search it without the lock because nothing changes it afterwards.
    if (!filled.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(lock);
        // Checked again because another thread may have filled the table while this one waited.
        // Relaxed order is enough here, as the mutex already orders the two threads.
        if (!filled.load(std::memory_order_relaxed)) {
            // These are core stream types, not the published ones: TS is 12 here, and
            // streamTypeValue turns that into 8. Several names may share a type, as MP4, MOV and
            // 3GP do.
            table = {{"QZPT", 3},     {"NEW", 4},      {"HB", 5},       {"RAW", 11},     {"CGI", 16},
                     {"QZSTD", 8},    {"QZAV", 8},     {"PS", 7},       {"TS", 12},      {"RTP", 20},
                     {"WAV", 17},     {"AVI", 14},     {"ASF", 9},      {"3GP", 15},     {"MOV", 15},
                     {"MP4", 15},     {"HIK", 144},    {"HIKPS", 145},  {"H264", 22},    {"AVC", 22},
                     {"H265", 23},    {"HEVC", 23},    {"HENGYI", 129}, {"HUANGHE", 130}, {"LANGCHI", 131},
                     {"TDWY", 132},   {"DALI", 133},   {"LVFF", 134},   {"H3C", 135},    {"FENGDA", 136},
                     {"IFV", 140},    {"ZWSJ", 142},   {"SANLI", 143},  {"VOB", 28},     {"UNKNOWN", 0}};
            filled.store(true, std::memory_order_release);
        }
    }
    // Must come before the lookup, which builds a std::string from the name and may not be given
    // null.
    if (!name)
        return 0;
    // The match is exact and case-sensitive, so "h264" gives 0, the same as UNKNOWN.
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

// --- interface defaults: operations an implementation does not provide ---------------------

#define ORVEX_PARSER_NOT_PROVIDED                            \
    Infra::setLastError(Component::errorNotImplemented);     \
    return false

// The macro expands to two statements and leaves off the last semicolon, which each body supplies.
// It needs braces of its own and would not work as the single statement of an if.
bool IFileParser::open(const char*) { ORVEX_PARSER_NOT_PROVIDED; }
bool IFileParser::close() { ORVEX_PARSER_NOT_PROVIDED; }
bool IFileParser::startIndex(IndexProc) { ORVEX_PARSER_NOT_PROVIDED; }
bool IFileParser::getIndexProgress(int&) { ORVEX_PARSER_NOT_PROVIDED; }
bool IFileParser::getFrameDataByIndexInfo(FrameInfoMap&, ParserDataPtr&) { ORVEX_PARSER_NOT_PROVIDED; }
bool IFileParser::getFileInfo(FrameInfoMap&) { ORVEX_PARSER_NOT_PROVIDED; }
bool IFileParser::setOption(const char*, const void*, int) { ORVEX_PARSER_NOT_PROVIDED; }
bool IStreamParser::inputData(const void*, int) { ORVEX_PARSER_NOT_PROVIDED; }
bool IStreamParser::getNextFrame(FrameInfoMap&, ParserDataPtr&) { ORVEX_PARSER_NOT_PROVIDED; }
bool IStreamParser::clearBuffer() { ORVEX_PARSER_NOT_PROVIDED; }
bool IStreamParser::setFormatOption(int, int, int) { ORVEX_PARSER_NOT_PROVIDED; }
bool IStreamParser::getOption(const char*, long long*) { ORVEX_PARSER_NOT_PROVIDED; }
bool IStreamParser::setOption(const char*, const void*, int) { ORVEX_PARSER_NOT_PROVIDED; }

// --- FileParser ----------------------------------------------------------------------------

CFileParserImpl::~CFileParserImpl()
{
    // The analyser was given this object as callback data by startIndex, so it is closed while the
    // members are still alive.
    m_analyzer.Close();
}

Infra::CBuildVersion CFileParserImpl::getVersion()
{
    return componentVersion();
}

bool CFileParserImpl::open(const char* path)
{
    // Kept as a member because startIndex needs the path later; a null path becomes an empty one.
    m_path = path ? path : "";
    // Only a try: the failure shows again when indexing opens the file.
    CSPSmartPtr<IFileManipulate> probe = createFileManipulate(m_path.c_str(), 0);
    // The failure is left in the last error only; the method still returns true, so the return
    // value does not tell whether the file could be opened.
    if (!probe || !probe->IsOpen())
        Infra::setLastError(parserOpenFailed);
    return true;
}

bool CFileParserImpl::close()
{
    m_analyzer.Close();
    // Code 0 resets the last error to parserOk and returns true, whatever Close gave.
    return reportCore(0);
}

// Called by the analyser during indexing, with the parser itself passed back as user. Returns 0
// when the caller's proc accepts the frame and -1 when it refuses or none is set. The map and data
// are locals that end with this call.
int CFileParserImpl::onIndexFrame(void*, SP_FrameInfo* record, SP_IndexInfo* position, int percent, void* user)
{
    CFileParserImpl* self = static_cast<CFileParserImpl*>(user);
    if (!self)
        return 0;
    FrameInfoMap map;
    CStreamParserDataImpl data =
        buildFrameInfoMap(record, position ? &position->frameOffset : nullptr, map);
    map[Key("process")] = percent;
    // A null record marks the end of indexing. The flag is set before the proc runs, so it is
    // recorded even if there is no proc, and getFileInfo called from the last proc already sees
    // it.
    if (!record)
        self->m_indexed = true;
    if (self->m_proc.empty())
        return -1;
    return self->m_proc(map, data) ? 0 : -1;
}

bool CFileParserImpl::startIndex(IndexProc proc)
{
    // Both members are set before Open, because from then on onIndexFrame may run; resetting
    // m_indexed afterwards could wipe out a finished index.
    m_proc = proc;
    m_indexed = false;
    return reportCore(m_analyzer.Open(0, m_path.c_str(), &CFileParserImpl::onIndexFrame, nullptr, this));
}

bool CFileParserImpl::getIndexProgress(int& percent)
{
    return reportCore(m_analyzer.GetIndexProgress(&percent));
}

bool CFileParserImpl::getFrameDataByIndexInfo(FrameInfoMap& info, ParserDataPtr& data)
{
    // The map is input as well as output: it must hold the fileoffset and headerlen that indexing
    // delivered. Both are read before buildFrameInfoMap overwrites the map.
    const int64_t fileOffset = info[Key("fileoffset")];
    const int64_t headerLength = info[Key("headerlen")];
    SP_IndexInfo index;
    std::memset(&index, 0, sizeof index);
    index.frameOffset = fileOffset;
    // With a file offset of 1000 and a header length of 40, the body is looked for at 1040.
    index.bodyOffset = fileOffset + headerLength;
    SP_FrameInfo record;
    std::memset(&record, 0, sizeof record);
    const int code = m_analyzer.GetFrameByIndexInfo(&index, &record);
    if (code != 0)
        return reportCore(code);
    // The offset is passed back in so that the refilled map can be used for another fetch of the
    // same frame.
    CStreamParserDataImpl* object = new (std::nothrow) CStreamParserDataImpl(buildFrameInfoMap(&record, &fileOffset, info));
    if (!object) {
        Infra::setLastError(parserNoMemory);
        return false;
    }
    // Assigned only once everything has succeeded; on each failure path the caller's pointer keeps
    // its old value.
    data = ParserDataPtr(object);
    return true;
}

bool CFileParserImpl::getFileInfo(FrameInfoMap& info)
{
    info[Key("filelength")] = m_analyzer.GetFileLength();
    int percent = 0;
    // Counts are reported only for a finished index. Until then the map gets just the file length,
    // and the method still returns true, so callers should check that the count keys are present.
    if (m_indexed && m_analyzer.GetIndexProgress(&percent) == 0 && percent == 100) {
        int keys = 0, p = 0, b = 0, audio = 0, extra = 0;
        // Each call passes one bit value, 1, 2, 4, 8 or 16, to select a kind of frame. The results
        // are ignored, which is why the counters start at zero.
        m_analyzer.GetFrameCount(1, &keys);
        m_analyzer.GetFrameCount(2, &p);
        m_analyzer.GetFrameCount(4, &b);
        m_analyzer.GetFrameCount(8, &audio);
        m_analyzer.GetFrameCount(16, &extra);
        // The extra frames count only towards the total. With 10 key, 40 P, 50 B, 30 audio and 5
        // extra frames, framecount is 135 while videocount is 100 and audiocount 30.
        info[Key("framecount")] = keys + p + b + audio + extra;
        info[Key("videocount")] = keys + p + b;
        info[Key("audiocount")] = audio;
        info[Key("keyframecount")] = keys;
        info[Key("pframecount")] = p;
        info[Key("bframecount")] = b;
    }
    return true;
}

bool CFileParserImpl::setOption(const char* key, const void* value, int length)
{
    return setAnalyzerOption(m_analyzer, key, value, length);
}

IFileParser* CFileParserImpl::CFactory::create(const Infra::flex_string<char>&)
{
    // Gives null rather than throwing when the allocation fails; the name plays no part for files.
    return new (std::nothrow) CFileParserImpl;
}

// --- StreamParser --------------------------------------------------------------------------

CStreamParserImpl::CStreamParserImpl(int coreStreamType) : m_analyzer(kBufferSize), m_coreType(coreStreamType)
{
    // Type 0 comes from a missing or unknown name; the type is then not forced, and getOption
    // relies on what the analyser detects.
    if (coreStreamType != 0)
        m_analyzer.SetType(coreStreamType);
    m_analyzer.Init();
}

CStreamParserImpl::~CStreamParserImpl()
{
    m_analyzer.ClearBuffer();
}

Infra::CBuildVersion CStreamParserImpl::getVersion()
{
    return componentVersion();
}

bool CStreamParserImpl::inputData(const void* data, int length)
{
    return reportCore(m_analyzer.InputData(data, length));
}

bool CStreamParserImpl::getNextFrame(FrameInfoMap& info, ParserDataPtr& data)
{
    SP_FrameInfo record;
    std::memset(&record, 0, sizeof record);
    // Returns false without setting the last error, so after a failed call that error still
    // belongs to some earlier operation. The caller's map and pointer are untouched in this case.
    if (m_analyzer.GetNextFrame(&record) != 0)
        return false;
    // Stream frames have no file position, so null is passed and no fileoffset key is written.
    CStreamParserDataImpl* object = new (std::nothrow) CStreamParserDataImpl(buildFrameInfoMap(&record, nullptr, info));
    if (!object)
        return false;
    data = ParserDataPtr(object);
    return true;
}

bool CStreamParserImpl::clearBuffer()
{
    return reportCore(m_analyzer.ClearBuffer());
}

bool CStreamParserImpl::setFormatOption(int, int, int)
{
    // No format handler of this library takes format options.
    return true;
}

bool CStreamParserImpl::getOption(const char* key, long long* value)
{
    // Any other key also returns true but leaves the value unwritten, so callers should initialise
    // it.
    if (key && value && std::strcmp(key, "streamtype") == 0) {
        // A detected type takes precedence over the one the parser was created with. Created as TS
        // with nothing detected yet, the core type is 12 and the caller gets 8.
        const int core = m_analyzer.GetDetectedType() != 0 ? m_analyzer.GetDetectedType() : m_coreType;
        *value = streamTypeValue(uint32_t(core));
    }
    return true;
}

bool CStreamParserImpl::setOption(const char* key, const void* value, int length)
{
    return setAnalyzerOption(m_analyzer, key, value, length);
}

IStreamParser* CStreamParserImpl::CFactory::create(const Infra::flex_string<char>& name)
{
    return new (std::nothrow) CStreamParserImpl(streamTypeFromName(name.c_str()));
}

// --- start-up ------------------------------------------------------------------------------

void registerFactories()
{
    // Static, so the factories are constructed on the first call only and live on after it
    // returns.
    static CStreamParserImpl::CFactory streamFactory;
    static CFileParserImpl::CFactory fileFactory;
    (void)streamFactory;
    (void)fileFactory;
    // The position in kErrorTexts is the error code, so reordering the texts would attach them to
    // the wrong codes. The bound must match the array size.
    for (int code = 0; code < 10; ++code)
        Infra::setErrorMessage(code, kErrorTexts[code]);
}

} // namespace StreamParser
} // namespace Orvex
