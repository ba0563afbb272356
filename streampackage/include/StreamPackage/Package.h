// Container writer base: the records that cross the writer interface, the growable output
// buffer, byte writers and the writer's lock.
#ifndef ORVEX_STREAMPACKAGE_PACKAGE_H
#define ORVEX_STREAMPACKAGE_PACKAGE_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Memory/Packet.h"

namespace Orvex {
namespace StreamPackage {

// Writer type numbers.
enum PackageType : int
{
    packageMp4 = 0,
    packageAsfFile = 1,
    packageAvi = 2,
    packageDav = 3,
    packageFlvFile = 4,
    packageAsfStream = 5,
    packageMov = 6,
    package3gp = 7,
    packageFlvStream = 8,
    packageRtp = 9,
    packageTs = 10,
    packagePs = 11,
    packageMp4NoSeek = 12,
    packageMkv = 13,
    packageMp464 = 14,
    packageMov64 = 15,
    packageWav = 16,
    packageQzps = 17,
    packageZoviri = 18,
};

// Writer results.
enum PackageResult : int
{
    packageOk = 0,
    packageBadFrame = 3,
    packageNoMemory = 4,
    packageBadEncode = 5,
    packageMissing = 6,
};

enum FrameKind : int
{
    frameNone = 0,
    frameVideo = 1,
    frameAudio = 2,
    frameExtension = 3,
};

// The size field is the layout tag of the record; 256 is the one layout callers may pass.
const uint32_t kFrameInfoTag = 256;

struct PackageBlock
{
    uint16_t left;
    uint16_t top;
    uint16_t right;
    uint16_t bottom;
    uint32_t dataOffset;
    uint32_t zero;
};
static_assert(sizeof(PackageBlock) == 16, "block table entries are 16 bytes");

// One frame going into a writer.
struct PackageFrameInfo
{
    uint32_t size;          // kFrameInfoTag
    const uint8_t* data;    // elementary-stream bytes (H.264/H.265 with start codes)
    int32_t length;
    int32_t frameKind;      // FrameKind
    int32_t subType;        // video: 0 I, 1 P, 2 B, 8 JPEG, 18 special I, 19 special P, 20 other
    int32_t encodeType;
    uint32_t timeStamp;     // milliseconds
    uint32_t absoluteTime;  // seconds since 1970 of the local date and time, 0 unknown
    int32_t width;
    int32_t height;
    int32_t frameRate;
    int32_t deinterlace;
    int32_t samplesPerSecond;
    int32_t bitsPerSample;
    int32_t channels;
    int32_t bitRate;
    uint16_t encryptOffset; // QZAV writer: first byte to encrypt, from the start of data
    uint16_t reserved0;
    uint32_t encryptLen;    // QZAV writer: bytes to encrypt; 0 for none
    uint8_t reserved[160];
    int32_t blockFlag;
    int32_t blockN;
    int32_t blockM;
    PackageBlock* blocks;   // blockN * blockM entries
    int32_t rotationAngle;
    uint16_t companyType;
    uint16_t streamHeaderLength;
};

// One piece of output; valid only during the output procedure's call. The procedure may lower
// length to say how many bytes it took.
struct PackageOutput
{
    uint32_t size; // 28
    const uint8_t* data;
    uint32_t length;
    int32_t offsetType; // 0 from the start, 1 from the current position, 2 from the end
    uint32_t offset32;
    int64_t offset;
};

typedef void (*PackageOutputProc)(PackageOutput* out, void* context);
typedef void* (*PackageAllocProc)(int size);
typedef void (*PackageFreeProc)(void* p, int size);

struct PackageCreateParam
{
    uint32_t size; // 20 (not read)
    void* context;
    PackageAllocProc allocate;
    PackageFreeProc release;
    PackageOutputProc output;
};

struct PackageIndexInfo
{
    uint32_t reserved;
    const uint8_t* data;
    uint32_t length;
    int32_t seekType;
    uint32_t seekPosition;
};

// Start record of the MP4 writers.
struct Mp4StartParam
{
    uint32_t size; // 384
    uint8_t reserved1[256];
    uint32_t reservedHeadLength;
    uint8_t reserved2[120];
};

// Growable byte buffer in which writers assemble output pieces.
class PackageBuffer
{
public:
    PackageBuffer() : m_data(nullptr), m_capacity(0), m_length(0) {}
    ~PackageBuffer() { delete[] m_data; }
    PackageBuffer(const PackageBuffer&) = delete;
    PackageBuffer& operator=(const PackageBuffer&) = delete;

    void reset() { m_length = 0; }
    int append(const void* src, uint32_t n);
    int allocate(uint32_t n);
    // Makes room for n more bytes and returns where they go (length not moved); null on failure.
    uint8_t* reserve(uint32_t n);
    void commit(uint32_t n) { m_length += n; }

    uint8_t* data() const { return m_data; }
    uint32_t capacity() const { return m_capacity; }
    uint32_t length() const { return m_length; }

private:
    int grow(uint64_t needed);

    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_length;
};

// Byte writers: nothing written and 0 for a null destination, else the count written.
int writeByte(uint8_t* p, uint32_t v);
int writeBigEndian16(uint8_t* p, uint32_t v);
int writeBigEndian24(uint8_t* p, uint32_t v);
int writeBigEndian32(uint8_t* p, uint32_t v);
int writeBigEndian64(uint8_t* p, uint32_t low, uint32_t high);
int writeLittleEndian16(uint8_t* p, uint32_t v);
int writeLittleEndian32(uint8_t* p, uint32_t v);
int writeLittleEndian64(uint8_t* p, uint32_t low, uint32_t high);
int writeWords(uint8_t* p, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int writeSevenBitLength(uint8_t* p, uint32_t length);

// Packed local date and time of QZAV headers (0 means now).
uint32_t packLocalTime(int64_t seconds);
// Present time in seconds since 1904-01-01, low 32 bits.
uint32_t mp4Now();
uint32_t waveFormatTag(int encodeType);

// The writer's lock.
class CSGMutex
{
public:
    CSGMutex() = default;
    virtual ~CSGMutex() = default;
    CSGMutex(const CSGMutex&) = delete;
    CSGMutex& operator=(const CSGMutex&) = delete;
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class CSGAutoMutexLock
{
public:
    explicit CSGAutoMutexLock(CSGMutex& m) : m_mutex(&m), m_locked(true) { m_mutex->lock(); }
    virtual ~CSGAutoMutexLock()
    {
        if (m_locked)
            m_mutex->unlock();
        m_locked = false;
    }
    CSGAutoMutexLock(const CSGAutoMutexLock&) = delete;
    CSGAutoMutexLock& operator=(const CSGAutoMutexLock&) = delete;

private:
    CSGMutex* m_mutex;
    bool m_locked;
};

// Deleters of the shared-pointer count blocks that writers hand their byte arrays out with.
struct XArrayDeleter
{
    template <class T>
    void operator()(T* p) const
    {
        delete[] p;
    }
};

namespace Details {
struct XMemoryFreeWithArg
{
    XMemoryFreeWithArg(PackageFreeProc proc, int size) : m_proc(proc), m_size(size) {}
    void operator()(void* p) const
    {
        if (m_proc)
            m_proc(p, m_size);
    }
    PackageFreeProc m_proc;
    int m_size;
};
struct XPlaceHolder
{
    void operator()(const void*) const {}
};
} // namespace Details

// Base of every container writer. A writer never touches a file: every piece of output goes to
// the output procedure with the offset where it belongs.
class CPackage
{
public:
    CPackage(int type, const PackageCreateParam* param);
    virtual ~CPackage();
    CPackage(const CPackage&) = delete;
    CPackage& operator=(const CPackage&) = delete;

    virtual int setCallback(PackageOutputProc proc, void* context);
    virtual int init() = 0;
    virtual int deinit() = 0;
    virtual int start(const void* startParam, void* reserved) = 0;
    virtual int inputFrameToPacket(const PackageFrameInfo* frame, Memory::CPacket& packet);
    virtual int inputFrame(const PackageFrameInfo* frame, void* reserved) = 0;
    virtual int stop(void* reserved1, void* reserved2) = 0;
    virtual int setExtensionData(const void* data, int length);
    virtual int getExtensionData(void** data, int* length);
    virtual int getIndexInfo(PackageIndexInfo* info);
    // AES of the frames' bodies (mode 0); only the QZAV writer encrypts. A null key or length 0
    // turns it off.
    virtual int setEncrypt(int mode, const void* key, int length)
    {
        (void)mode, (void)key, (void)length;
        return 0;
    }

    int getType() const { return m_type; }

protected:
    // Hands one piece to the output procedure; returns the length the procedure left.
    uint32_t output(const uint8_t* data, uint32_t length, int offsetType, int64_t offset);
    void* allocate(int size) { return m_allocate(size); }
    void release(void* p, int size) { m_release(p, size); }

    int m_type;
    void* m_context;
    PackageAllocProc m_allocate;
    PackageFreeProc m_release;
    PackageOutputProc m_output;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
