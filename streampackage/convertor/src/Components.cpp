/*
 * Implements the conversion components that turn a stream or a file into a target file, or one
 * stream into another. Each one maps format names to type numbers and forwards data to a context
 * owned through CStreamConvManager. File targets share CFileTargetBase, whose context is opened,
 * fed, finished and then released in that order; CFileToFile does the feeding on its own thread.
 * CStreamToStream opens its context in the constructor and collects output for the caller to
 * fetch. registerFactories() creates the factory objects for the three components.
 */
#include "StreamConvertor/Components.h"

#include "Infra/Error.h"

#include <cstring>
#include <new>

namespace Orvex {
namespace StreamConvertor {

namespace {

typedef Infra::flex_string<char> Key;

Infra::CBuildVersion componentVersion()
{
    return Infra::CBuildVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Mar  3 2016");
}

struct NamedType
{
    const char* lower;
    const char* upper;
    int type;
};

int lookup(const NamedType* table, size_t n, const char* name)
{
    if (!name)
        return -1;
    // Only the all-lower and all-upper spellings match, so "mp4" and "MP4" are found but "Mp4"
    // gives -1.
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(name, table[i].lower) == 0 || std::strcmp(name, table[i].upper) == 0)
            return table[i].type;
    return -1;
}

bool isMp4Type(int type)
{
    // These are the numbers fileTargetType() gives for mp4, mp4noseek, mov, mp464 and mov64; a new
    // type of this family must be added in both places.
    return type == 3 || type == 10 || type == 17 || type == 18 || type == 19;
}

} // namespace

int fileTargetType(const char* name)
{
    static const NamedType table[] = {
        {"mp4", "MP4", 3}, {"mp4noseek", "MP4NOSEEK", 10}, {"mov", "MOV", 17}, {"mp464", "MP464", 18},
        {"mov64", "MOV64", 19}, {"flv", "FLV", 6}, {"asf", "ASF", 7}, {"dav", "DAV", 11},
        {"avi", "AVI", 13}, {"wav", "WAV", 20}, {"qzps", "QZPS", 21},
    };
    return lookup(table, sizeof table / sizeof table[0], name);
}

int streamTargetType(const char* name)
{
    // The numbers differ from the file table even for equal names: "flv" is 6 as a file and 9 as a
    // stream, so the two lookups must not be swapped.
    static const NamedType table[] = {
        {"ts", "TS", 0}, {"ps", "PS", 1}, {"zeza", "ZEZA", 4}, {"zoviri", "ZOVIRI", 5}, {"rtp", "RTP", 2},
        {"asf", "ASF", 8}, {"flv", "FLV", 9}, {"dav", "DAV", 12}, {"avi", "AVI", 14}, {"qzps", "QZPS", 22},
        {"ts_new", "TS_NEW", 15}, {"ps_new", "PS_NEW", 16},
    };
    return lookup(table, sizeof table / sizeof table[0], name);
}

// ---- shared file-target part ----

CFileTargetBase::CFileTargetBase(const Key& target) : m_type(fileTargetType(target.c_str())) {}

CFileTargetBase::~CFileTargetBase()
{
    releaseContext();
}

void CFileTargetBase::onOutput(const uint8_t* data, int length, int64_t offset, int offsetType, void* owner)
{
    // The manager gets a plain function pointer, so the object travels as the owner argument given
    // in openContext().
    auto* self = static_cast<CFileTargetBase*>(owner);
    if (!self || self->m_proc.empty())
        return;
    ConvOptionMap map;
    // Output may belong at a given position in the target, so each piece carries its offset and
    // offset type for the receiver to place it.
    map[Key("fileoffset")] = offset;
    map[Key("offsettype")] = offsetType;
    ConvDataPtr piece(new CStreamConvertorDataImpl(data, length));
    self->m_proc(map, piece);
}

bool CFileTargetBase::openContext(const char* target, const ConvDataProc* proc)
{
    // A second open would drop the first context unfinished; refuse it instead.
    if (m_context || m_type < 0)
        return false;
    auto* m = CStreamConvManager::instance();
    ConvContext* ctx = nullptr;
    int rc;
    if (proc) {
        // Stored before the context is opened, so that onOutput() already finds a receiver if
        // output comes during opening.
        m_proc = *proc;
        rc = m->openToProc(m_type, &CFileTargetBase::onOutput, this, &ctx, m_preHeader);
    } else {
        rc = m->openToFile(m_type, target, &ctx, m_preHeader);
    }
    if (rc != convOk)
        return false;
    m_context = ctx;
    return true;
}

bool CFileTargetBase::finishContext()
{
    if (!m_context)
        return false;
    auto* m = CStreamConvManager::instance();
    // Finish first, then read the file count, and do both before the context is released. The
    // count is kept in m_options, so it can still be queried after closing.
    m->finish(m_context);
    m_options[Key("filecount")] = m->getOption(m_context, "filecount");
    return true;
}

void CFileTargetBase::releaseContext()
{
    if (m_context)
        CStreamConvManager::instance()->destroyContext(m_context);
    m_context = nullptr;
}

bool CFileTargetBase::setOptionImpl(const char* key, int64_t value)
{
    if (!key)
        return false;
    if (std::strcmp(key, "convertmode") == 0) {
        // Takes effect only with an open context of the MP4 family; otherwise the value is
        // dropped, though the call still returns true.
        if (m_context && isMp4Type(m_type))
            CStreamConvManager::instance()->setConvertMode(m_context, value);
    } else if (std::strcmp(key, "preheaderlen") == 0) {
        // Only stored here and handed over by openContext(), so it must be set before opening.
        m_preHeader = static_cast<int32_t>(value);
    }
    return true;
}

bool CFileTargetBase::getIndexInfoImpl(ConvDataPtr& data, ConvOptionMap& info)
{
    if (!m_context)
        return false;
    StreamPackage::PackageIndexInfo index;
    std::memset(&index, 0, sizeof index);
    if (CStreamConvManager::instance()->getIndexInfo(m_context, &index) <= 0)
        return false;
    // The cast also turns lengths above the int range into negative values, which are refused.
    if (!index.data || static_cast<int>(index.length) <= 0)
        return false;
    data = ConvDataPtr(new CStreamConvertorDataImpl(index.data, static_cast<int>(index.length)));
    info[Key("seekpos")] = static_cast<int64_t>(index.seekPosition);
    info[Key("seektype")] = index.seekType;
    return true;
}

bool CFileTargetBase::setOptionDataImpl(const char* key, const void* data, int length)
{
    if (!key || !data || !m_context)
        return false;
    // Other keys are ignored and still return true. The key needs an open context, so set it after
    // opening.
    if (std::strcmp(key, "encryptkey_aes") == 0)
        CStreamConvManager::instance()->setKey(m_context, 1, data, length);
    return true;
}

bool CFileTargetBase::getOptionImpl(const char* key, int64_t& value)
{
    if (!key)
        return false;
    // Returns true for any non-null key, so the result does not tell whether the option was ever
    // set.
    value = m_options[Key(key)];
    return true;
}

// ---- StreamToFile ----

CStreamToFile::CStreamToFile(const Key&, const Key& target) : CFileTargetBase(target) {}
// The base releases the context without finishing it; call close() first to complete the target.
CStreamToFile::~CStreamToFile() = default;
Infra::CBuildVersion CStreamToFile::getVersion() { return componentVersion(); }

bool CStreamToFile::openWithProc(const ConvDataProc& proc)
{
    return !proc.empty() && openContext(nullptr, &proc);
}

bool CStreamToFile::open(const char* target)
{
    return target && openContext(target, nullptr);
}

bool CStreamToFile::inputData(const void* data, int length)
{
    if (!data || length <= 0 || !m_context)
        return false;
    return CStreamConvManager::instance()->inputData(m_context, data, length) == convOk;
}

bool CStreamToFile::close()
{
    // Closing when nothing is open counts as success, so repeated calls do no harm.
    if (!m_context)
        return true;
    finishContext();
    releaseContext();
    return true;
}

IStreamToFile* CStreamToFile::CFactory::create(const Key& s, const Key& t)
{
    return new (std::nothrow) CStreamToFile(s, t);
}

// ---- FileToFile ----

CFileToFile::CFileToFile(const Key&, const Key& target)
    : CFileTargetBase(target), Infra::CThread("FileToFileThread", 64, 0, 0)
{
}

CFileToFile::~CFileToFile()
{
    // The body uses our members: end it before they go.
    DestroyThread();
    releaseContext();
}

Infra::CBuildVersion CFileToFile::getVersion() { return componentVersion(); }

bool CFileToFile::openSource(const char* source)
{
    m_source.close();
    if (!m_source.open(source, Infra::modeRead))
        return false;
    m_sourceLength = m_source.getLength();
    return true;
}

bool CFileToFile::openWithProc(const char* source, const ConvDataProc& proc)
{
    // The context test must come before openSource(), which closes the current source and would
    // cut off a running job.
    if (!source || proc.empty() || m_context)
        return false;
    if (!openSource(source))
        return false;
    if (!openContext(nullptr, &proc)) {
        // Without a context the source is of no use, so it is closed and the object returns to its
        // unopened state.
        m_source.close();
        return false;
    }
    return true;
}

bool CFileToFile::open(const char* source, const char* target)
{
    if (!source || !target || m_context)
        return false;
    if (!openSource(source))
        return false;
    if (!openContext(target, nullptr)) {
        m_source.close();
        return false;
    }
    return true;
}

void CFileToFile::onError(int code, void* self)
{
    // Only records the code; threadProc() picks it up after a block has been fed and calls the
    // delegate from there. A later code replaces one not yet reported.
    static_cast<CFileToFile*>(self)->m_pendingError = code;
}

bool CFileToFile::start(const ConvErrorDelegate& onErrorDelegate)
{
    if (!onErrorDelegate.empty()) {
        m_errorDelegate = onErrorDelegate;
        // The error callback needs the context, so open before start. Without a context the thread
        // body also ends at once.
        if (m_context && isMp4Type(m_type))
            CStreamConvManager::instance()->setErrorProc(&CFileToFile::onError, this, m_context);
    }
    createThread();
    return true;
}

bool CFileToFile::getProgress(int& percent)
{
    percent = m_progress;
    return true;
}

bool CFileToFile::stop()
{
    if (!m_context)
        return false;
    // The thread must end before the context is finished or released, since threadProc() uses both
    // the context and the source.
    DestroyThread();
    // Progress 100 means that the thread has already finished the context, which must not be
    // finished twice. Otherwise the job is cut short and finished here, so 100 after stop() means
    // that it is over, not that the whole source was read.
    if (m_progress != 100) {
        finishContext();
        m_progress = 100;
    } else {
        m_options[Key("filecount")] = CStreamConvManager::instance()->getOption(m_context, "filecount");
    }
    releaseContext();
    m_source.close();
    return true;
}

void CFileToFile::threadProc()
{
    std::vector<uint8_t> block(10240);
    while (m_context && isLooping()) {
        if (!m_source.isOpen())
            return;
        // The thread stays alive after finishing, until stop() or the destructor ends it.
        if (m_progress == 100) {
            // Finished: wait for stop without spinning on the exhausted source.
            Infra::CThread::sleep(20);
            continue;
        }
        const int64_t n = m_source.read(block.data(), block.size());
        if (n > 0) {
            CStreamConvManager::instance()->inputData(m_context, block.data(), static_cast<int>(n));
            const uint64_t pos = m_source.getPosition();
            int percent = 0;
            if (m_sourceLength != 0) {
                // Based on the read position, rounded down: 10240 of 40960 bytes gives 25. The
                // last block would give 100 and is held at 99, because 100 must not appear before
                // finishContext() has run. An unknown length of zero keeps the value at 0.
                percent = static_cast<int>(static_cast<double>(pos) / static_cast<double>(m_sourceLength) * 100.0);
                if (percent >= 100)
                    percent = 99; // 100 means finished
            }
            m_progress = percent;
            // The exchange takes and clears the code in one step, so each recorded code is
            // reported once.
            const int pending = m_pendingError.exchange(0);
            if (pending != 0 && !m_errorDelegate.empty())
                m_errorDelegate(pending);
        } else {
            // A read of zero or less ends the job, so a read error finishes the target just as the
            // end of the file does. Finishing comes before the 100, which tells stop() that this
            // work is done.
            finishContext();
            m_progress = 100;
        }
    }
}

IFileToFile* CFileToFile::CFactory::create(const Key& s, const Key& t)
{
    return new (std::nothrow) CFileToFile(s, t);
}

// ---- StreamToStream ----

CStreamToStream::CStreamToStream(const Key& source, const Key& target) : m_type(streamTargetType(target.c_str()))
{
    const char* s = source.c_str();
    // Other source names keep the default m_sourceKind.
    if (std::strcmp(s, "ts") == 0 || std::strcmp(s, "TS") == 0)
        m_sourceKind = 12;
    else if (std::strcmp(s, "rtp") == 0 || std::strcmp(s, "RTP") == 0)
        m_sourceKind = 20;
    // A constructor cannot return an error, so an unknown target or a failed open leaves both
    // contexts null and the data methods return false.
    if (m_type < 0)
        return;
    // These types ("ts_new" and "ps_new") use the component context with putData() and
    // fillPacket(); the other types use m_context with inputData() and getPacket().
    if (m_type == 15 || m_type == 16) {
        // Needs the "StreamParser" and "StreamPackage" factories registered by the program.
        ConvComponentContext* ctx = nullptr;
        if (CStreamConvManager::instance()->openComponentStream(m_type, &ctx) == convOk)
            m_componentContext = ctx;
        return;
    }
    ConvContext* ctx = nullptr;
    if (CStreamConvManager::instance()->openToStream(m_sourceKind, m_type, &CStreamToStream::collect, this, &ctx) == convOk)
        m_context = ctx;
}

CStreamToStream::~CStreamToStream()
{
    if (m_context)
        CStreamConvManager::instance()->destroyContext(m_context);
    if (m_componentContext)
        CStreamConvManager::instance()->releaseComponentContext(m_componentContext);
}

Infra::CBuildVersion CStreamToStream::getVersion() { return componentVersion(); }

void CStreamToStream::collect(const void* data, int length, void* owner)
{
    if (!data || length <= 0 || !owner)
        return;
    auto* self = static_cast<CStreamToStream*>(owner);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // RTP output (type 2) keeps its packet boundaries: each packet is copied and queued by itself,
    // while output of other types is joined into one run of bytes.
    if (self->m_type == 2) {
        std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size_t(length)]);
        if (!copy)
            return;
        std::memcpy(copy.get(), p, size_t(length));
        // The queue holds the raw pointer and m_copies owns the memory. Moving the unique_ptr does
        // not move the array, so the queued pointer stays valid.
        self->m_queue.emplace_back(copy.get(), length);
        self->m_copies.push_back(std::move(copy));
        return;
    }
    self->m_output.insert(self->m_output.end(), p, p + length);
}

bool CStreamToStream::inputData(const void* data, int length)
{
    if (!data || length <= 0 || !m_context)
        return false;
    // Bytes handed out by getPacket live until this call.
    if (m_handedOut) {
        m_output.clear();
        m_handedOut = false;
    }
    // Runs after the clearing above, so new output is not appended to bytes already handed out.
    // Output not yet fetched is kept and grows. The manager's result is not passed on.
    CStreamConvManager::instance()->inputData(m_context, data, length);
    return true;
}

bool CStreamToStream::getPacket(ConvDataPtr& packet)
{
    if (!m_context)
        return false;
    if (m_type == 2) {
        // Packet copies are freed only by the call that finds the queue empty, not as each packet
        // is taken, so packets handed out earlier keep their bytes until then.
        if (m_queue.empty()) {
            m_copies.clear();
            return false;
        }
        packet = ConvDataPtr(new CStreamConvertorDataImpl(m_queue.front().first, m_queue.front().second));
        m_queue.pop_front();
        return true;
    }
    // All collected bytes go out as one packet, once per round; the next call returns false, which
    // ends a caller's fetch loop.
    if (m_handedOut || m_output.empty())
        return false;
    // Valid until the next inputData, which clears the buffer below.
    packet = ConvDataPtr(new CStreamConvertorDataImpl(m_output.data(), static_cast<int>(m_output.size())));
    m_handedOut = true;
    return true;
}

bool CStreamToStream::setOption(const char* key, int64_t value)
{
    if (!key)
        return false;
    // True means only that a key was given; without a context the value is dropped.
    if (m_context)
        CStreamConvManager::instance()->setRtpParam(m_context, key, value);
    return true;
}

bool CStreamToStream::setOptionData(const char* key, const void* data, int length)
{
    if (!key || !data)
        return false;
    if (!m_context)
        return true;
    // The AES key goes to setKey(), and every other key is passed on as RTP data.
    if (std::strcmp(key, "encryptkey_aes") == 0)
        CStreamConvManager::instance()->setKey(m_context, 1, data, length);
    else
        CStreamConvManager::instance()->setRtpData(m_context, key, data, length);
    return true;
}

bool CStreamToStream::putData(const void* data, int length)
{
    if (!m_componentContext || !data || length <= 0)
        return false;
    return CStreamConvManager::instance()->putData(m_componentContext, data, length) == convOk;
}

bool CStreamToStream::fillPacket(Memory::CPacket& packet)
{
    if (!m_componentContext)
        return false;
    return CStreamConvManager::instance()->fillPacket(m_componentContext, packet) == convOk;
}

bool CStreamToStream::getOption(const char* key, int64_t& value)
{
    if (!key)
        return false;
    // Without a context the call still returns true and leaves value untouched, so initialise it
    // beforehand.
    if (m_context)
        CStreamConvManager::instance()->getRtpParam(m_context, key, &value);
    return true;
}

bool CStreamToStream::getOptionData(const char* key, void* buffer, unsigned& length)
{
    // length holds the buffer size on entry and is passed by address, so the manager can change
    // it.
    if (!key || !buffer || length == 0)
        return false;
    if (m_context)
        CStreamConvManager::instance()->getRtpData(m_context, key, buffer, &length);
    return true;
}

IStreamToStream* CStreamToStream::CFactory::create(const Key& s, const Key& t)
{
    return new (std::nothrow) CStreamToStream(s, t);
}

void registerFactories()
{
    // Function-local statics are built on the first call and live until the program ends, so
    // calling this again creates no second set.
    static CStreamToStream::CFactory streamToStream;
    static CStreamToFile::CFactory streamToFile;
    static CFileToFile::CFactory fileToFile;
    (void)streamToStream;
    (void)streamToFile;
    (void)fileToFile;
    // Initialising a static from a lambda makes the messages be set once, on the first call.
    static bool texts = [] {
        // U+2019 in the GBK code page: 0xA1 0xAF.
        Infra::setErrorMessage(1, "Can\xA1\xAFt Create Handle, seriously");
        // The t after \xAF ends the hex escape because it is not a hex digit; a letter from a to f
        // there would be read as part of the number.
        Infra::setErrorMessage(5, "Can\xA1\xAFt Open File, seriously");
        Infra::setErrorMessage(4, "Input Param Error, normal");
        Infra::setErrorMessage(12, "Can\xA1\xAFt Get Packet, skip");
        return true;
    }();
    (void)texts;
}

} // namespace StreamConvertor
} // namespace Orvex
