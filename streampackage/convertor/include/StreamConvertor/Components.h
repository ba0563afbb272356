// The converter components "FileToFile", "StreamToFile" and "StreamToStream".
#ifndef ORVEX_STREAMCONVERTOR_COMPONENTS_H
#define ORVEX_STREAMCONVERTOR_COMPONENTS_H

#include "Component/Component.h"
#include "Infra/File.h"
#include "Infra/Function.h"
#include "Infra/String.h"
#include "Infra/Thread.h"
#include "Memory/SharedPtr.h"
#include "StreamConvertor/ConvManager.h"

#include <atomic>
#include <deque>
#include <memory>
#include <map>
#include <vector>

namespace Orvex {
namespace StreamConvertor {

// Serves two purposes: as the options a component holds, and as the named values that travel with
// a piece of data to the output delegate or out of getIndexInfo.
typedef std::map<Infra::flex_string<char>, int64_t> ConvOptionMap;

class IStreamConvertorData
{
public:
    virtual ~IStreamConvertorData() {}
    virtual const uint8_t* getBuffer() = 0;
    virtual int getLength() = 0;
};

// A view, not a copy: it stores the pointer and length it is given and frees nothing. Sharing it
// through ConvDataPtr keeps this object alive but not the bytes, so a receiver that needs them
// after their owner reuses or frees the buffer must copy them.
class CStreamConvertorDataImpl : public IStreamConvertorData
{
public:
    CStreamConvertorDataImpl(const uint8_t* data, int length) : m_data(data), m_length(length) {}
    const uint8_t* getBuffer() override { return m_data; }
    int getLength() override { return m_length; }

private:
    const uint8_t* m_data;
    int m_length;
};

typedef Memory::TSharedPtr<IStreamConvertorData> ConvDataPtr;
// Output delegate: ("fileoffset", "offsettype") and the bytes of one piece.
typedef Infra::TFunction2<void, ConvOptionMap&, ConvDataPtr&> ConvDataProc;
typedef Infra::TFunction1<void, int> ConvErrorDelegate;

// The body makes each reserved slot an ordinary virtual method instead of a pure one, so
// implementing classes need not override it. A call fails with errorNotImplemented as the last
// error.
#define ORVEX_CONV_RESERVED(n)                                                      \
    virtual bool reserved##n()                                                      \
    {                                                                               \
        Infra::setLastError(Component::errorNotImplemented);                        \
        return false;                                                               \
    }
// These 23 slots hold places in the virtual table. A new method should take the place of a
// reserved one; inserting it earlier shifts the methods behind it and breaks callers built against
// the old layout.
#define ORVEX_CONV_RESERVED_13_35                                                   \
    ORVEX_CONV_RESERVED(13) ORVEX_CONV_RESERVED(14) ORVEX_CONV_RESERVED(15)         \
    ORVEX_CONV_RESERVED(16) ORVEX_CONV_RESERVED(17) ORVEX_CONV_RESERVED(18)         \
    ORVEX_CONV_RESERVED(19) ORVEX_CONV_RESERVED(20) ORVEX_CONV_RESERVED(21)         \
    ORVEX_CONV_RESERVED(22) ORVEX_CONV_RESERVED(23) ORVEX_CONV_RESERVED(24)         \
    ORVEX_CONV_RESERVED(25) ORVEX_CONV_RESERVED(26) ORVEX_CONV_RESERVED(27)         \
    ORVEX_CONV_RESERVED(28) ORVEX_CONV_RESERVED(29) ORVEX_CONV_RESERVED(30)         \
    ORVEX_CONV_RESERVED(31) ORVEX_CONV_RESERVED(32) ORVEX_CONV_RESERVED(33)         \
    ORVEX_CONV_RESERVED(34) ORVEX_CONV_RESERVED(35)

// The component reads the source itself, so after either open call the caller starts the
// conversion, polls its progress and may stop it. The two open calls differ only in where the
// output goes: a target path or a delegate.
class IFileToFile : public Component::IUnknown
{
public:
    static const char* interfaceName() { return "FileToFile"; }
    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual IFileToFile* create(const Infra::flex_string<char>& source, const Infra::flex_string<char>& target) = 0;
    };
    virtual bool openWithProc(const char* source, const ConvDataProc& proc) = 0;
    virtual bool open(const char* source, const char* target) = 0;
    virtual bool start(const ConvErrorDelegate& onError) = 0;
    virtual bool getProgress(int& percent) = 0;
    virtual bool stop() = 0;
    virtual bool setOption(const char* key, int64_t value) = 0;
    virtual bool getIndexInfo(ConvDataPtr& data, ConvOptionMap& info) = 0;
    // Carries option values that are byte blocks and so do not fit the int64_t of setOption.
    virtual bool setOptionData(const char* key, const void* data, int length) = 0;
    virtual bool getOption(const char* key, int64_t& value) = 0;
    ORVEX_CONV_RESERVED_13_35
};

// The caller pushes the source bytes through inputData and ends with close, so there is no source
// path, start or progress here.
class IStreamToFile : public Component::IUnknown
{
public:
    static const char* interfaceName() { return "StreamToFile"; }
    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual IStreamToFile* create(const Infra::flex_string<char>& source, const Infra::flex_string<char>& target) = 0;
    };
    virtual bool openWithProc(const ConvDataProc& proc) = 0;
    virtual bool open(const char* target) = 0;
    virtual bool inputData(const void* data, int length) = 0;
    virtual bool close() = 0;
    virtual bool setOption(const char* key, int64_t value) = 0;
    virtual bool getIndexInfo(ConvDataPtr& data, ConvOptionMap& info) = 0;
    virtual bool setOptionData(const char* key, const void* data, int length) = 0;
    virtual bool getOption(const char* key, int64_t& value) = 0;
    // Fills the ninth place: 8 methods, this slot and the 23 that follow make 32, the same as the
    // 9 methods and 23 slots of IFileToFile.
    ORVEX_CONV_RESERVED(12)
    ORVEX_CONV_RESERVED_13_35
};

// Has no open call and offers two input and output pairs: inputData with getPacket, and putData
// with fillPacket. The second pair matches the manager's component path, which works on a
// ConvComponentContext instead of a ConvContext.
class IStreamToStream : public Component::IUnknown
{
public:
    static const char* interfaceName() { return "StreamToStream"; }
    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual IStreamToStream* create(const Infra::flex_string<char>& source, const Infra::flex_string<char>& target) = 0;
    };
    virtual bool inputData(const void* data, int length) = 0;
    virtual bool getPacket(ConvDataPtr& packet) = 0;
    virtual bool setOption(const char* key, int64_t value) = 0;
    virtual bool setOptionData(const char* key, const void* data, int length) = 0;
    virtual bool putData(const void* data, int length) = 0;
    virtual bool fillPacket(Memory::CPacket& packet) = 0;
    virtual bool getOption(const char* key, int64_t& value) = 0;
    virtual bool getOptionData(const char* key, void* buffer, unsigned& length) = 0;
    ORVEX_CONV_RESERVED(12)
    ORVEX_CONV_RESERVED_13_35
};

// Conversion type of a target name (exactly all-lower or all-upper case); -1 for none.
int fileTargetType(const char* name);
// Kept apart from the file lookup because a container has different type numbers for the two
// outputs: CAVIStreamConv, for one, sends to a stream callback only for type 14.
int streamTargetType(const char* name);

// Shared by "FileToFile" and "StreamToFile": the context, options and output delegate.
class CFileTargetBase
{
protected:
    explicit CFileTargetBase(const Infra::flex_string<char>& target);
    // Protected and not virtual, so outside code cannot delete an object through this base;
    // deletion goes through destroy() of the component.
    ~CFileTargetBase();
    // The delegate comes as a pointer so that it can be absent, which lets one function serve both
    // open and openWithProc.
    bool openContext(const char* target, const ConvDataProc* proc);
    bool finishContext();
    void releaseContext();
    // The Impl methods cannot override the interface's pure virtual methods from a sibling base,
    // so each component forwards to them explicitly.
    bool setOptionImpl(const char* key, int64_t value);
    bool getIndexInfoImpl(ConvDataPtr& data, ConvOptionMap& info);
    bool setOptionDataImpl(const char* key, const void* data, int length);
    bool getOptionImpl(const char* key, int64_t& value);
    // Has the signature of ConvOutputProc, a plain function pointer. Being static it has no object
    // of its own, so owner is the only way back to one.
    static void onOutput(const uint8_t* data, int length, int64_t offset, int offsetType, void* owner);

    // Has no default value here, unlike the fields below, so the constructor must set it.
    int m_type;
    // Raw because the manager creates contexts through an out parameter and takes them back in
    // destroyContext; null while nothing is open.
    ConvContext* m_context = nullptr;
    ConvDataProc m_proc;
    ConvOptionMap m_options;
    // The manager takes this value as an argument of openToFile and openToProc, so it has to be
    // set before the context is opened.
    int32_t m_preHeader = 0;
};

class CStreamToFile : public IStreamToFile, private CFileTargetBase
{
public:
    CStreamToFile(const Infra::flex_string<char>& source, const Infra::flex_string<char>& target);
    ~CStreamToFile() override;
    // The object must come from new, and the caller must not touch or delete it after this call.
    void destroy() override { delete this; }
    Infra::CBuildVersion getVersion() override;

    bool openWithProc(const ConvDataProc& proc) override;
    bool open(const char* target) override;
    bool inputData(const void* data, int length) override;
    bool close() override;
    bool setOption(const char* key, int64_t value) override { return setOptionImpl(key, value); }
    bool getIndexInfo(ConvDataPtr& data, ConvOptionMap& info) override { return getIndexInfoImpl(data, info); }
    bool setOptionData(const char* key, const void* data, int length) override
    {
        return setOptionDataImpl(key, data, length);
    }
    bool getOption(const char* key, int64_t& value) override { return getOptionImpl(key, value); }

    class CFactory : public IStreamToFile::IFactory
    {
    public:
        // Registration lasts exactly as long as the factory object, so the factory must outlive
        // every lookup of the interface.
        CFactory() { registerFactory(IStreamToFile::interfaceName()); }
        ~CFactory() override { unregisterFactory(IStreamToFile::interfaceName()); }
        // The three factories share this class ID; the interface name they register under tells
        // them apart.
        const char* getClassID() override { return "Local"; }
        IStreamToFile* create(const Infra::flex_string<char>& s, const Infra::flex_string<char>& t) override;
    };
};

// Conversion runs in threadProc on the object's own thread, while the public methods are called
// from the caller's. Both bases besides the interface are private, so users see neither the thread
// nor the shared context.
class CFileToFile : public IFileToFile, private CFileTargetBase, private Infra::CThread
{
public:
    CFileToFile(const Infra::flex_string<char>& source, const Infra::flex_string<char>& target);
    // The thread must have ended before this body returns: the fields are destroyed next, ahead of
    // the CThread base, and threadProc would go on using them.
    ~CFileToFile() override;
    void destroy() override { delete this; }
    Infra::CBuildVersion getVersion() override;

    bool openWithProc(const char* source, const ConvDataProc& proc) override;
    bool open(const char* source, const char* target) override;
    bool start(const ConvErrorDelegate& onError) override;
    bool getProgress(int& percent) override;
    bool stop() override;
    bool setOption(const char* key, int64_t value) override { return setOptionImpl(key, value); }
    bool getIndexInfo(ConvDataPtr& data, ConvOptionMap& info) override { return getIndexInfoImpl(data, info); }
    bool setOptionData(const char* key, const void* data, int length) override
    {
        return setOptionDataImpl(key, data, length);
    }
    bool getOption(const char* key, int64_t& value) override { return getOptionImpl(key, value); }

    class CFactory : public IFileToFile::IFactory
    {
    public:
        CFactory() { registerFactory(IFileToFile::interfaceName()); }
        ~CFactory() override { unregisterFactory(IFileToFile::interfaceName()); }
        const char* getClassID() override { return "Local"; }
        IFileToFile* create(const Infra::flex_string<char>& s, const Infra::flex_string<char>& t) override;
    };

private:
    void threadProc() override;
    bool openSource(const char* source);
    // Matches ConvErrorProc, with self standing in for the missing object pointer.
    static void onError(int code, void* self);

    Infra::CLfsFile m_source;
    uint64_t m_sourceLength = 0;
    // Atomic because the conversion thread and a caller of getProgress may use it at the same
    // time.
    std::atomic<int> m_progress{0};
    ConvErrorDelegate m_errorDelegate;
    // Zero is free to mean no error, since the converters' documented codes are 2 and 7.
    std::atomic<int> m_pendingError{0};
};

class CStreamToStream : public IStreamToStream
{
public:
    CStreamToStream(const Infra::flex_string<char>& source, const Infra::flex_string<char>& target);
    ~CStreamToStream() override;
    void destroy() override { delete this; }
    Infra::CBuildVersion getVersion() override;

    bool inputData(const void* data, int length) override;
    bool getPacket(ConvDataPtr& packet) override;
    bool setOption(const char* key, int64_t value) override;
    bool setOptionData(const char* key, const void* data, int length) override;
    bool putData(const void* data, int length) override;
    bool fillPacket(Memory::CPacket& packet) override;
    bool getOption(const char* key, int64_t& value) override;
    bool getOptionData(const char* key, void* buffer, unsigned& length) override;

    class CFactory : public IStreamToStream::IFactory
    {
    public:
        CFactory() { registerFactory(IStreamToStream::interfaceName()); }
        ~CFactory() override { unregisterFactory(IStreamToStream::interfaceName()); }
        const char* getClassID() override { return "Local"; }
        IStreamToStream* create(const Infra::flex_string<char>& s, const Infra::flex_string<char>& t) override;
    };

private:
    // Matches ConvStreamCallback, through which openToStream delivers converted pieces in order.
    static void collect(const void* data, int length, void* owner);

    int m_sourceKind = 0;
    int m_type = -1;
    ConvContext* m_context = nullptr;
    ConvComponentContext* m_componentContext = nullptr; // "ts_new", "ps_new"
    // Appending may move the bytes to a larger block, so a pointer taken into this buffer is good
    // only until the next change.
    std::vector<uint8_t> m_output;
    bool m_handedOut = false;
    // RTP: packets in arrival order, pointing into copies kept until the queue runs dry.
    std::deque<std::pair<const uint8_t*, int>> m_queue;
    // Each copy is its own allocation, so growth of this vector moves only the owners and the
    // pointers in m_queue stay good. Clearing it while packets are still queued would leave them
    // dangling.
    std::vector<std::unique_ptr<uint8_t[]>> m_copies;
};

// Registers the three component factories and the library's error texts; once per process.
void registerFactories();

} // namespace StreamConvertor
} // namespace Orvex

#endif
