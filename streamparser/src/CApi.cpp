// The C interface over the process-wide handle table.
#include "StreamParser/StreamParser.h"

#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/SPAes.h"
#include "StreamParser/StreamAnalyzer.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

using namespace Orvex::StreamParser;

namespace {

// With slot 0 left out, handles run from 1 to 1023, and 0 is free to mean failure in the create
// functions.
const int kSlots = 1024;

// Handle table: slot 0 is never used. Each slot has its own lock, held only while the slot is
// read or changed, never while an analyser works.
class CHandleMgr
{
public:
    ~CHandleMgr()
    {
        for (int i = 1; i < kSlots; ++i)
        {
            std::lock_guard<std::mutex> lock(m_slots[i].lock);
            if (m_slots[i].object)
                remove(m_slots[i]);
        }
    }

    // Takes the lowest free slot and counts the creation as its first use. On -1 the table is full
    // and the object still belongs to the caller. A number is given out again once its slot is
    // empty.
    int Register(void* object, int kind)
    {
        for (int i = 1; i < kSlots; ++i)
        {
            Slot& s = m_slots[i];
            std::lock_guard<std::mutex> lock(s.lock);
            if (s.object)
                continue;
            s.object = object;
            s.kind = kind;
            s.uses = 1;
            s.destroyed = false;
            return i;
        }
        return -1;
    }

    // Each non-null result adds a use that must be given back with one Release. The kind check is
    // what makes the caller's cast from void* valid, and a handle marked destroyed gets no new
    // users.
    void* Get(int handle, int kind)
    {
        if (handle < 1 || handle >= kSlots)
            return nullptr;
        Slot& s = m_slots[handle];
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.object || s.kind != kind || s.destroyed)
            return nullptr;
        ++s.uses;
        return s.object;
    }

    // Whoever drops the last use deletes the object. If a call is running when Destroy comes, the
    // uses go 1, 2 (Get), 1 (Destroy), 0 (the call's Release), so the deletion happens at the end
    // of that call.
    bool Release(int handle)
    {
        if (handle < 1 || handle >= kSlots)
            return false;
        Slot& s = m_slots[handle];
        void* doomed = nullptr;
        // Kind -1 matches neither branch of destroy(), so nothing is deleted while uses remain.
        int kind = -1;
        {
            std::lock_guard<std::mutex> lock(s.lock);
            if (!s.object)
                return false;
            if (--s.uses < 1)
            {
                doomed = s.object;
                kind = s.kind;
                s.object = nullptr;
                s.kind = -1;
                s.uses = -1;
            }
        }
        // The object goes outside the slot lock: a file analyser joins its index thread, whose
        // callbacks may call into the table.
        destroy(doomed, kind);
        return true;
    }

    // Drops the creation's use once; a second destroy of the same handle is refused.
    bool Destroy(int handle)
    {
        if (handle < 1 || handle >= kSlots)
            return false;
        Slot& s = m_slots[handle];
        {
            std::lock_guard<std::mutex> lock(s.lock);
            if (!s.object || s.destroyed)
                return false;
            // Set under the lock and before Release: of two racing calls only one gets past the
            // test above, so the creation's use is dropped once, and Get refuses the handle from
            // here on.
            s.destroyed = true;
        }
        return Release(handle);
    }

private:
    struct Slot
    {
        std::mutex lock;
        void* object = nullptr;
        int kind = -1;
        int uses = -1;
        bool destroyed = false;
    };

    static void destroy(void* object, int kind)
    {
        // The pointer must be cast back to the class it was registered as, or the wrong destructor
        // would run. The literals match kStream and kFile, which are declared below the class.
        if (kind == 1)
            delete static_cast<CStreamAnalyzer*>(object);
        else if (kind == 2)
            delete static_cast<CFileAnalyzer*>(object);
    }
    void remove(Slot& s)
    {
        destroy(s.object, s.kind);
        s.object = nullptr;
        s.kind = -1;
        s.uses = -1;
    }

    Slot m_slots[kSlots];
};

CHandleMgr& handles()
{
    // Never destroyed, so it serves until the process ends; held in the module's own storage, so
    // it goes with the module when a library that links the parser is unloaded.
    alignas(CHandleMgr) static unsigned char storage[sizeof(CHandleMgr)];
    static CHandleMgr* mgr = new (storage) CHandleMgr;
    return *mgr;
}

const int kStream = 1;
const int kFile = 2;

// Runs op on the live object of the handle, with one use held for the call.
template <class T, class Op>
int withObject(int handle, int kind, Op op)
{
    // The use held here keeps the object alive if another thread destroys the handle during op;
    // the Release below then deletes it.
    void* object = handles().Get(handle, kind);
    if (!object)
        return SP_ERR_HANDLE;
    int rc = op(static_cast<T*>(object));
    handles().Release(handle);
    return rc;
}

// Atomic because it may be set on one thread while another is loading a library.
std::atomic<void*> g_module{nullptr};

bool validKey(int kind, const void* key, int length)
{
    if (kind != 1 || !key)
        return false;
    // The key is tried on a throwaway cipher object, so a bad one is refused before it reaches a
    // parser.
    CSPAes probe;
    return probe.SetKey(static_cast<const uint8_t*>(key), length);
}

// Returns a handle, or 0 on any failure. Until Register succeeds the analyser is owned here and
// deleted on each error path; afterwards the table owns it.
int createStream(int type, int bufferSize)
{
    CStreamAnalyzer* a = new (std::nothrow) CStreamAnalyzer(bufferSize);
    if (!a)
        return 0;
    if (type != 0)
        a->SetType(type);
    if (a->Init() != SP_OK)
    {
        delete a;
        return 0;
    }
    int h = handles().Register(a, kStream);
    if (h < 0)
    {
        delete a;
        return 0;
    }
    return h;
}

int createFile(int streamType, const char* path, SP_IndexCallback indexCallback, SP_EndCallback endCallback,
               void* user, const void* key, int keyLength)
{
    CFileAnalyzer* a = new (std::nothrow) CFileAnalyzer;
    if (!a)
        return 0;
    if (key)
        a->SetExtInfo(1, static_cast<const char*>(key), keyLength);
    // Registered before it is opened, so that the open runs under a held use and a Destroy from
    // elsewhere cannot delete the analyser halfway through.
    int h = handles().Register(a, kFile);
    if (h < 0)
    {
        delete a;
        return 0;
    }
    int rc = withObject<CFileAnalyzer>(h, kFile, [&](CFileAnalyzer* f) {
        return f->Open(streamType, path, indexCallback, endCallback, user);
    });
    if (rc != SP_OK)
    {
        // The table owns the analyser by now, so it goes through Destroy and not through delete.
        handles().Destroy(h);
        return 0;
    }
    return h;
}

} // namespace

extern "C" {

int SP_SetModuleHandle(SP_StartupParam* param)
{
    if (param)
        g_module = param->module;
    return SP_OK;
}

int SP_CreateStreamParser(int bufferSize) { return createStream(0, bufferSize); }

int SP_CreateStreamParserOfType(int streamType, int bufferSize)
{
    // The type is tested by making one object of it and throwing it away, so a type without a
    // maker is refused before a handle is spent.
    IStreamAnalzyer* probe = CreateStreamObject(streamType);
    if (!probe)
        return 0;
    delete probe;
    return createStream(streamType, bufferSize);
}

int SP_InputData(int handle, const void* data, int length)
{
    return withObject<CStreamAnalyzer>(handle, kStream, [&](CStreamAnalyzer* a) { return a->InputData(data, length); });
}

int SP_GetNextFrame(int handle, SP_FrameInfo* out)
{
    return withObject<CStreamAnalyzer>(handle, kStream, [&](CStreamAnalyzer* a) { return a->GetNextFrame(out); });
}

int SP_GetBufferState(int handle, intptr_t* carriedData, int* carriedLength)
{
    return withObject<CStreamAnalyzer>(handle, kStream,
                                       [&](CStreamAnalyzer* a) { return a->GetCarryOver(carriedData, carriedLength); });
}

int SP_Flush(int handle)
{
    return withObject<CStreamAnalyzer>(handle, kStream, [&](CStreamAnalyzer* a) { return a->Flush(); });
}

int SP_ClearBuffer(int handle)
{
    return withObject<CStreamAnalyzer>(handle, kStream, [&](CStreamAnalyzer* a) { return a->ClearBuffer(); });
}

int SP_SetDecryptKey(int handle, int kind, const void* key, int length)
{
    // The key is judged first but reported last: a handle that is neither a stream nor a file
    // gives SP_ERR_HANDLE even when the key is bad too. A stream needs the extra ApplyExtInfo
    // step, whose result is returned.
    const bool ok = validKey(kind, key, length);
    if (void* s = handles().Get(handle, kStream))
    {
        int rc = SP_ERR_ARGUMENT;
        if (ok)
        {
            CStreamAnalyzer* a = static_cast<CStreamAnalyzer*>(s);
            a->SetExtInfo(kind, static_cast<const char*>(key), length);
            rc = a->ApplyExtInfo();
        }
        handles().Release(handle);
        return rc;
    }
    return withObject<CFileAnalyzer>(handle, kFile, [&](CFileAnalyzer* f) {
        return ok ? f->SetExtInfo(kind, static_cast<const char*>(key), length) : SP_ERR_ARGUMENT;
    });
}

int SP_CreateFileParser(int streamType, const char* path, SP_IndexCallback indexCallback, SP_EndCallback endCallback,
                        void* user)
{
    return createFile(streamType, path, indexCallback, endCallback, user, nullptr, 0);
}

int SP_CreateFileParserWithKey(int streamType, const char* path, SP_IndexCallback indexCallback,
                               SP_EndCallback endCallback, void* user, const void* key, int keyLength)
{
    // A null key means that there is none and passes; a key that is given but refused ends the
    // call before the file is opened.
    if (key && !validKey(1, key, keyLength))
        return 0;
    return createFile(streamType, path, indexCallback, endCallback, user, key, keyLength);
}

int SP_GetFrameByIndexInfo(int handle, SP_IndexInfo* index, SP_FrameInfo* out)
{
    return withObject<CFileAnalyzer>(handle, kFile, [&](CFileAnalyzer* f) { return f->GetFrameByIndexInfo(index, out); });
}

int SP_Destroy(int handle) { return handles().Destroy(handle) ? SP_OK : SP_ERR_HANDLE; }

// With the module at /opt/app/libmain.so, "codec.dll" loads /opt/app/libcodec.so. Returns the
// dlopen handle, or null.
void* SP_LoadLibraryBesideModule(const char* name)
{
    if (!name)
        return nullptr;
    const std::string n(name);
    // Only a plain "X.dll" name; it stands for libX.so in the module's folder.
    if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".dll") != 0 || n.find('/') != std::string::npos ||
        n.find('\\') != std::string::npos || n.find("..") != std::string::npos)
        return nullptr;
    std::string file;
    // dladdr names the file that contains the given address. If that fails, the name stays empty
    // and the call returns null; the executable's folder is used only when no module was set.
    if (void* module = g_module.load())
    {
        Dl_info info;
        if (dladdr(module, &info) && info.dli_fname)
            file = info.dli_fname;
    }
    else
    {
        char exe[1024];
        // readlink writes no terminating zero, so the name is built from the returned length.
        ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (len > 0)
            file.assign(exe, static_cast<size_t>(len));
    }
    const size_t cut = file.find_last_of("/\\");
    // Without a known module folder nothing is loaded: the working folder must not supply code.
    if (file.empty() || cut == std::string::npos)
        return nullptr;
    const std::string path = file.substr(0, cut + 1) + "lib" + n.substr(0, n.size() - 4) + ".so";
    if (path.size() >= 1024)
        return nullptr;
    // RTLD_NOW makes unresolved symbols fail here and not at their first use; RTLD_LOCAL keeps the
    // library's symbols out of later lookups by others.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

} // extern "C"
