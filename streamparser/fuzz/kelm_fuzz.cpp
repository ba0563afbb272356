// Cloud paths ("kelm://user:password@host:port/object") and the objects behind them, read
// through the cloud-file reader from the scripted adapter beside this program: the reader's own
// calls, then a file parser over the path with every indexed frame read back. The first line is
// the path; then one byte picks how the adapter fails, two bytes where reads fail and two where
// a seek back fails; the rest is the object.
#include "StreamParser/KelmFile.h"
#include "IndexRun.h"

#include <dlfcn.h>
#include <libgen.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Orvex::StreamParser::CKelmFile;
using Orvex::StreamParser::IFileManipulate;

namespace {

typedef void (*ObjectFn)(const void*, int, int64_t, int32_t, int64_t);

ObjectFn scriptObject()
{
    static ObjectFn fn = [] {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return ObjectFn(nullptr);
        void* lib = dlopen((std::string(dirname(self)) + "/libKelmAdapter.so").c_str(), RTLD_NOW);
        return lib ? reinterpret_cast<ObjectFn>(dlsym(lib, "scriptObject")) : ObjectFn(nullptr);
    }();
    return fn;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ObjectFn object = scriptObject();
    if (!object)
        __builtin_trap();  // the scripted adapter must lie beside this program
    if (size == 0)
        return 0;
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    if (!end || size_t(data + size - end) < 6)
        return 0;
    const std::string path(reinterpret_cast<const char*>(data), static_cast<size_t>(end - data));
    const uint8_t* s = end + 1;
    static const int32_t kFailures[] = {0, -1, -2, -7};
    const int32_t failWith = kFailures[s[0] % 4];
    const int64_t failAt = s[1] == 0xFF && s[2] == 0xFF ? -1 : (s[1] << 8 | s[2]);
    const int64_t failSeekTo = s[3] == 0xFF && s[4] == 0xFF ? -1 : (s[3] << 8 | s[4]);
    const uint8_t* content = s + 5;
    const int length = static_cast<int>(data + size - content);
    object(content, length, failAt, failWith, failSeekTo);

    {
        std::unique_ptr<IFileManipulate> f(CKelmFile::Make(path.c_str()));
        if (f && f->IsOpen())
        {
            const int64_t total = f->GetLength();
            std::vector<uint8_t> buf(64);
            int64_t got = f->Read(buf.data(), static_cast<int64_t>(buf.size()));
            if (got < 0 || got > static_cast<int64_t>(buf.size()) || (total >= 0 && got > total))
                __builtin_trap();
            f->Seek(total / 2, 0);
            got = f->Read(buf.data(), static_cast<int64_t>(buf.size()));
            if (got < 0 || got > static_cast<int64_t>(buf.size()))
                __builtin_trap();
            f->Seek(-1, 2);
            f->Close();
        }
    }

    object(content, length, failAt, failWith, failSeekTo);
    IndexRun run;
    const int h = SP_CreateFileParser(0, path.c_str(), IndexRun::onIndex, nullptr, &run);
    if (h)
        run.readBack(h);
    return 0;
}
