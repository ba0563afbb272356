// The packager's front: the "FilePackage" and "StreamPackage" components, the frame-information
// map conversion, packaged-data objects and the C-style writer entry points.
#ifndef ORVEX_STREAMPACKAGE_STREAMPACKAGE_H
#define ORVEX_STREAMPACKAGE_STREAMPACKAGE_H

#include <cstdint>
#include <map>
#include <vector>

#include "Component/Component.h"
#include "Infra/Error.h"
#include "Infra/File.h"
#include "Infra/Function.h"
#include "Infra/String.h"
#include "Memory/Packet.h"
#include "Memory/SharedPtr.h"
#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

// Frame information travelling with every frame: text keys to signed 64-bit values.
typedef std::map<Infra::flex_string<char>, int64_t> FrameInfoMap;

// Last-error codes of the components.
enum PackageComponentError : int
{
    errorNoWriter = 1,
    errorFrameRefused = 4,
    errorOpenFile = 5,
    errorNoPacket = 10,
};

// Packaged bytes handed out; they belong to the writer and stay valid until the next call
// into the component that made the object.
class IStreamPackageData
{
public:
    virtual ~IStreamPackageData() {}
    virtual const uint8_t* getBuffer() = 0;
    virtual int getLength() = 0;
};

class CStreamPackageDataImpl : public IStreamPackageData
{
public:
    CStreamPackageDataImpl(const uint8_t* data = nullptr, int length = 0) : m_data(data), m_length(length) {}
    const uint8_t* getBuffer() override { return m_data; }
    int getLength() override { return m_length; }
    void set(const uint8_t* data, int length)
    {
        m_data = data;
        m_length = length;
    }

private:
    const uint8_t* m_data;
    int m_length;
};

typedef Memory::TSharedPtr<IStreamPackageData> PackageDataPtr;
// Receives each output piece of "FilePackage" when no file is open: ("fileoffset", "offsettype")
// and the bytes.
typedef Infra::TFunction2<void, FrameInfoMap&, PackageDataPtr&> PackageDataProc;

#define ORVEX_PACKAGE_RESERVED(n)                                                   \
    virtual bool reserved##n()                                                      \
    {                                                                               \
        Infra::setLastError(Component::errorNotImplemented);                        \
        return false;                                                               \
    }
#define ORVEX_PACKAGE_RESERVED_RANGE_12_35                                          \
    ORVEX_PACKAGE_RESERVED(12) \
    ORVEX_PACKAGE_RESERVED(13) ORVEX_PACKAGE_RESERVED(14) ORVEX_PACKAGE_RESERVED(15) \
    ORVEX_PACKAGE_RESERVED(16) ORVEX_PACKAGE_RESERVED(17) ORVEX_PACKAGE_RESERVED(18) \
    ORVEX_PACKAGE_RESERVED(19) ORVEX_PACKAGE_RESERVED(20) ORVEX_PACKAGE_RESERVED(21) \
    ORVEX_PACKAGE_RESERVED(22) ORVEX_PACKAGE_RESERVED(23) ORVEX_PACKAGE_RESERVED(24) \
    ORVEX_PACKAGE_RESERVED(25) ORVEX_PACKAGE_RESERVED(26) ORVEX_PACKAGE_RESERVED(27) \
    ORVEX_PACKAGE_RESERVED(28) ORVEX_PACKAGE_RESERVED(29) ORVEX_PACKAGE_RESERVED(30) \
    ORVEX_PACKAGE_RESERVED(31) ORVEX_PACKAGE_RESERVED(32) ORVEX_PACKAGE_RESERVED(33) \
    ORVEX_PACKAGE_RESERVED(34) ORVEX_PACKAGE_RESERVED(35)

class IFilePackage : public Component::IUnknown
{
public:
    static const char* interfaceName() { return "FilePackage"; }
    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual IFilePackage* create(const Infra::flex_string<char>& name) = 0;
    };

    virtual bool openWithProc(const PackageDataProc& proc);
    virtual bool open(const char* path);
    virtual bool inputFrame(const unsigned char* data, int length, FrameInfoMap& info);
    virtual bool close();
    virtual bool getIndexInfo(PackageDataPtr& data, FrameInfoMap& info);
    ORVEX_PACKAGE_RESERVED(10)
    // "package_audio_skip" / "package_audio_play": the audio track's edit in its own samples, the
    // encoder's priming a player skips and the samples it then plays; taken at close by the MP4
    // family, ignored by other writers.
    virtual bool setOption(const char* key, int64_t value);
    ORVEX_PACKAGE_RESERVED_RANGE_12_35
};

class IStreamPackage : public Component::IUnknown
{
public:
    static const char* interfaceName() { return "StreamPackage"; }
    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual IStreamPackage* create(const Infra::flex_string<char>& name) = 0;
    };

    virtual bool inputFrame(const unsigned char* data, int length, FrameInfoMap& info);
    virtual bool getPacket(PackageDataPtr& packet);
    virtual bool inputFrameToPacket(const unsigned char* data, int length, FrameInfoMap& info,
                                    Memory::CPacket& packet);
    virtual bool setOption(const char* key, int64_t value);
    virtual bool getOption(const char* key, int64_t* value);
    virtual bool setOptionData(const char* key, const unsigned char* data, int length);
    virtual bool getOptionData(const char* key, PackageDataPtr& data);
    ORVEX_PACKAGE_RESERVED_RANGE_12_35
};

// Writer type of a component format name (exactly all-upper or all-lower case); -1 for none.
int filePackageType(const char* name);
int streamPackageType(const char* name);

// Builds the frame record from a frame and its map. "frametype", "framesubtype" and
// "encodetype" are added to the map with 0 when missing. forPacket: the record of
// inputFrameToPacket ("bitrate" not read, "tpcompanytype" and "tpstreamheaderlen" read).
// blocks holds the block table the record points at.
void frameInfoToRecord(const unsigned char* data, int length, FrameInfoMap& info, bool forPacket,
                       PackageFrameInfo& record, std::vector<PackageBlock>& blocks);

class CFilePackage : public IFilePackage
{
public:
    explicit CFilePackage(const Infra::flex_string<char>& name);
    ~CFilePackage() override;

    void destroy() override { delete this; }
    Infra::CBuildVersion getVersion() override;

    bool openWithProc(const PackageDataProc& proc) override;
    bool open(const char* path) override;
    bool inputFrame(const unsigned char* data, int length, FrameInfoMap& info) override;
    bool close() override;
    bool getIndexInfo(PackageDataPtr& data, FrameInfoMap& info) override;
    bool setOption(const char* key, int64_t value) override;

    class CFactory : public IFilePackage::IFactory
    {
    public:
        CFactory();
        ~CFactory() override;
        const char* getClassID() override { return "Local"; }
        IFilePackage* create(const Infra::flex_string<char>& name) override;
    };

private:
    static void outputProc(PackageOutput* out, void* context);
    void onOutput(PackageOutput* out);
    void startWriter();
    // Writes the gathered appended pieces at their place.
    void flushPending();
    void writeThrough(const uint8_t* data, uint32_t length);

    CPackage* m_writer;
    CStreamPackageDataImpl m_scratch;
    Infra::CLfsFile m_file;
    uint64_t m_filePosition; // where the next appended byte goes (pending bytes included)
    std::vector<uint8_t> m_pending; // appended pieces gathered into larger writes
    bool m_writeFailed;
    PackageDataProc m_proc;
    int64_t m_audioSkip; // the audio edit asked for, -1 while not
    int64_t m_audioPlay;
};

class CStreamPackage : public IStreamPackage
{
public:
    explicit CStreamPackage(const Infra::flex_string<char>& name);
    ~CStreamPackage() override;

    void destroy() override { delete this; }
    Infra::CBuildVersion getVersion() override;

    bool inputFrame(const unsigned char* data, int length, FrameInfoMap& info) override;
    bool getPacket(PackageDataPtr& packet) override;
    bool inputFrameToPacket(const unsigned char* data, int length, FrameInfoMap& info,
                            Memory::CPacket& packet) override;
    bool setOption(const char* key, int64_t value) override;
    bool getOption(const char* key, int64_t* value) override;
    bool setOptionData(const char* key, const unsigned char* data, int length) override;
    bool getOptionData(const char* key, PackageDataPtr& data) override;

    class CFactory : public IStreamPackage::IFactory
    {
    public:
        CFactory();
        ~CFactory() override;
        const char* getClassID() override { return "Local"; }
        IStreamPackage* create(const Infra::flex_string<char>& name) override;
    };

private:
    static void outputProc(PackageOutput* out, void* context);

    CPackage* m_writer;
    CStreamPackageDataImpl m_packet;
    bool m_packetReady;
};

// Registers the "FilePackage" and "StreamPackage" factories once per process.
void registerFactories();

// --- writers by type -----------------------------------------------------------------------

// Makes a writer of the given type, or null when no writer of that type exists.
typedef CPackage* (*PackageCreator)(int type, const PackageCreateParam* param);
CPackage* makeWriter(int type, const PackageCreateParam* param);

// RTP parameter record of setPackageParam and getPackageParam. Its size is sizeof(RtpPackageParam):
// 64 bytes on 64-bit builds (48 with 32-bit pointers); callers pass that size and get it back.
struct RtpPackageParam
{
    uint32_t size; // sizeof(RtpPackageParam)
    uint32_t maxPacketLength;
    uint32_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t audioSampleRate;
    uint32_t payloadType;
    const uint8_t* extensionData;
    uint32_t extensionLength;
    const uint8_t* customData;
    uint32_t customLength;
    uint32_t outputAllFlag;
};

// The parameters an RTP writer exposes to the front (implemented by the RTP writer).
class IRtpPackageOptions
{
public:
    enum Option
    {
        optionMaxPacketLength,
        optionSequenceNumber,
        optionTimestamp,
        optionSsrc,
        optionAudioSample,
        optionPayloadType,
        optionOutputAll,
    };
    virtual ~IRtpPackageOptions() {}
    virtual void setRtpOption(Option option, uint32_t value) = 0;
    virtual uint32_t getRtpOption(Option option) = 0;
    virtual bool setCustomData(const uint8_t* data, int length) = 0;
    virtual void getCustomData(const uint8_t** data, uint32_t* length) = 0;
};

// C-style entry points: 0 success, 1 no writer given, 3 bad argument or writer failure.
CPackage* createPackage(int type, const PackageCreateParam* param);
int destroyPackage(CPackage* writer);
int startPackage(CPackage* writer, const void* startParam);
int inputPackageFrame(CPackage* writer, const PackageFrameInfo* frame);
int stopPackage(CPackage* writer);
int getPackageIndexInfo(CPackage* writer, PackageIndexInfo* info);
int setPackageParam(CPackage* writer, int kind, const RtpPackageParam* param, unsigned size);
int getPackageParam(CPackage* writer, int kind, RtpPackageParam* param, unsigned* size);

} // namespace StreamPackage
} // namespace Orvex

#endif
