// The parser library's components: "FileParser" (indexes a recording on the core's thread and
// reads frames by their index information) and "StreamParser" (cuts frames out of pushed
// bytes). Failures are reported as false with the library's error code as the calling
// thread's last error.
#ifndef ORVEX_STREAMPARSER_PARSERCOMPONENTS_H
#define ORVEX_STREAMPARSER_PARSERCOMPONENTS_H

#include "Component/Component.h"
#include "Infra/Error.h"
#include "Infra/Function.h"
#include "Infra/String.h"
#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/FrameInfoMap.h"
#include "StreamParser/StreamAnalyzer.h"

#include <atomic>
#include <string>

namespace Orvex {
namespace StreamParser {

// Library error codes (registered with their texts by registerFactories).
enum ParserError : int
{
    parserOk = 0,
    parserBadHandle = 1,
    parserTypeNotSupported = 2,
    parserThreadError = 3,
    parserBadParameter = 4,
    parserOpenFailed = 5,
    parserReadError = 6,
    parserFormatError = 7,
    parserBufferOverflow = 8,
    parserNoMemory = 9,
    parserNoFrame = 10,
};

// A core result code as a library error code; codes without a meaning give 0.
int libraryErrorOf(int coreCode);
// The core stream type of a stream-type name ("MP4", "QZAV" ...); 0 (detect) for any other.
int streamTypeFromName(const char* name);

#define ORVEX_PARSER_RESERVED(n)                                                    \
    virtual bool reserved##n()                                                      \
    {                                                                               \
        Infra::setLastError(Component::errorNotImplemented);                        \
        return false;                                                               \
    }
#define ORVEX_PARSER_RESERVED_12_35                                                 \
    ORVEX_PARSER_RESERVED(12) ORVEX_PARSER_RESERVED(13) ORVEX_PARSER_RESERVED(14)   \
    ORVEX_PARSER_RESERVED(15) ORVEX_PARSER_RESERVED(16) ORVEX_PARSER_RESERVED(17)   \
    ORVEX_PARSER_RESERVED(18) ORVEX_PARSER_RESERVED(19) ORVEX_PARSER_RESERVED(20)   \
    ORVEX_PARSER_RESERVED(21) ORVEX_PARSER_RESERVED(22) ORVEX_PARSER_RESERVED(23)   \
    ORVEX_PARSER_RESERVED(24) ORVEX_PARSER_RESERVED(25) ORVEX_PARSER_RESERVED(26)   \
    ORVEX_PARSER_RESERVED(27) ORVEX_PARSER_RESERVED(28) ORVEX_PARSER_RESERVED(29)   \
    ORVEX_PARSER_RESERVED(30) ORVEX_PARSER_RESERVED(31) ORVEX_PARSER_RESERVED(32)   \
    ORVEX_PARSER_RESERVED(33) ORVEX_PARSER_RESERVED(34) ORVEX_PARSER_RESERVED(35)

class IFileParser : public Component::IUnknown
{
public:
    static const char* interfaceName() { return "FileParser"; }
    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual IFileParser* create(const Infra::flex_string<char>& name) = 0;
    };
    // Called on the index thread for every indexed frame and once more at the end (with only
    // "process" = 100); the answer does not stop indexing.
    typedef Infra::TFunction2<bool, FrameInfoMap&, IStreamParserData&> IndexProc;

    virtual bool open(const char* path);
    virtual bool close();
    virtual bool startIndex(IndexProc proc);
    virtual bool getIndexProgress(int& percent);
    // Reads the frame named by "fileoffset" and "headerlen" and writes its keys into info.
    virtual bool getFrameDataByIndexInfo(FrameInfoMap& info, ParserDataPtr& data);
    virtual bool getFileInfo(FrameInfoMap& info);
    virtual bool setOption(const char* key, const void* value, int length);
    ORVEX_PARSER_RESERVED_12_35
};

class IStreamParser : public Component::IUnknown
{
public:
    static const char* interfaceName() { return "StreamParser"; }
    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual IStreamParser* create(const Infra::flex_string<char>& name) = 0;
    };

    virtual bool inputData(const void* data, int length);
    virtual bool getNextFrame(FrameInfoMap& info, ParserDataPtr& data);
    virtual bool clearBuffer();
    virtual bool setFormatOption(int a, int b, int c);
    virtual bool getOption(const char* key, long long* value);
    virtual bool setOption(const char* key, const void* value, int length);
    ORVEX_PARSER_RESERVED(11)
    ORVEX_PARSER_RESERVED_12_35
};

class CFileParserImpl : public IFileParser
{
public:
    CFileParserImpl() = default;
    ~CFileParserImpl() override;
    void destroy() override { delete this; }
    Infra::CBuildVersion getVersion() override;

    bool open(const char* path) override;
    bool close() override;
    bool startIndex(IndexProc proc) override;
    bool getIndexProgress(int& percent) override;
    bool getFrameDataByIndexInfo(FrameInfoMap& info, ParserDataPtr& data) override;
    bool getFileInfo(FrameInfoMap& info) override;
    bool setOption(const char* key, const void* value, int length) override;

    class CFactory : public IFileParser::IFactory
    {
    public:
        CFactory() { registerFactory(IFileParser::interfaceName()); }
        ~CFactory() override { unregisterFactory(IFileParser::interfaceName()); }
        const char* getClassID() override { return "Local"; }
        IFileParser* create(const Infra::flex_string<char>& name) override;
    };

private:
    static int onIndexFrame(void* parser, SP_FrameInfo* record, SP_IndexInfo* position, int percent, void* user);

    CFileAnalyzer m_analyzer;
    std::string m_path;
    IndexProc m_proc;
    // The final index step has been seen (the core reports 100 also before any indexing).
    std::atomic<bool> m_indexed{false};
};

class CStreamParserImpl : public IStreamParser
{
public:
    static const int kBufferSize = 512000;

    explicit CStreamParserImpl(int coreStreamType);
    ~CStreamParserImpl() override;
    void destroy() override { delete this; }
    Infra::CBuildVersion getVersion() override;

    bool inputData(const void* data, int length) override;
    bool getNextFrame(FrameInfoMap& info, ParserDataPtr& data) override;
    bool clearBuffer() override;
    bool setFormatOption(int a, int b, int c) override;
    bool getOption(const char* key, long long* value) override;
    bool setOption(const char* key, const void* value, int length) override;

    class CFactory : public IStreamParser::IFactory
    {
    public:
        CFactory() { registerFactory(IStreamParser::interfaceName()); }
        ~CFactory() override { unregisterFactory(IStreamParser::interfaceName()); }
        const char* getClassID() override { return "Local"; }
        IStreamParser* create(const Infra::flex_string<char>& name) override;
    };

private:
    CStreamAnalyzer m_analyzer;
    int m_coreType;
};

// The library's start-up: the two factories (once per process) and the error texts of codes
// 0 to 9 (every call).
void registerFactories();

} // namespace StreamParser
} // namespace Orvex

#endif
