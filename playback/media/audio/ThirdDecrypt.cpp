/*
 * Replaces the encrypted part of a frame's body with its plain text, using a hook looked up by
 * encryption type. A per-graph decrypter copies the hook out of a process-wide table, has its init
 * run once, opens a pipe with it and reuses that pipe until the type changes. Output goes to a
 * private buffer first and is written back only after its length has been checked. The built-in
 * type 4 hook forwards these calls to a library loaded at run time, whose function pointers,
 * server texts and open pipes live in one shared, locked state. Initial must succeed before frames
 * of type 4 can be decrypted.
 */
#include "ThirdDecrypt.h"

#include "Common/PlayCommon.h"
#include "Common/SFSystem.h"

#include "ktkmc/KtKmc.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

namespace Vidrel {
namespace Media {

// ---------------------------------------------------------------------------------------------
// Hook table

namespace {

struct HookEntry
{
    // Held by value, so the record passed at registration can be a local variable, as it is in
    // Initial.
    Play3rdDecryptHook hook;
    bool inUse;
    bool initialised; // the hook's init ran
};

struct HookTable
{
    std::mutex lock;
    HookEntry entries[kDecryptHookSlots] = {};
};

HookTable& hookTable()
{
    // Created on first use, which the language makes thread-safe, and never deleted, so code
    // running during process exit can still reach it.
    static HookTable* table = new HookTable; // lives as long as the process
    return *table;
}

// Hands out a copy so that the caller can run the hook's functions after the table lock is
// released.
bool findHook(int type, Play3rdDecryptHook* out)
{
    HookTable& t = hookTable();
    std::lock_guard<std::mutex> lock(t.lock);
    for (const HookEntry& e : t.entries)
        if (e.inUse && e.hook.type == type)
        {
            *out = e.hook;
            return true;
        }
    return false;
}

// Runs the hook's init the first time a frame of its type is decrypted.
void initialiseOnce(int type)
{
    // Chosen under the lock but called after it is released: the mutex is not recursive, so an
    // init that came back to this table would otherwise deadlock.
    int (*init)() = nullptr;
    {
        HookTable& t = hookTable();
        std::lock_guard<std::mutex> lock(t.lock);
        for (HookEntry& e : t.entries)
            if (e.inUse && e.hook.type == type && !e.initialised)
            {
                // Set in the same locked section that picks the function, so two threads cannot
                // both take it.
                e.initialised = true;
                init = e.hook.init;
            }
    }
    if (init)
        init();
}

} // namespace

int register3rdDecryptHook(const Play3rdDecryptHook* hook)
{
    if (!hook)
        return 0;
    HookTable& t = hookTable();
    std::lock_guard<std::mutex> lock(t.lock);
    HookEntry* free = nullptr;
    for (HookEntry& e : t.entries)
    {
        // The scan goes on after a free slot is found, because the same type may sit in a later
        // one.
        if (e.inUse && e.hook.type == hook->type)
            return 0;
        if (!e.inUse && !free)
            free = &e;
    }
    if (!free)
        return 0;
    free->hook = *hook;
    free->inUse = true;
    free->initialised = false;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Per graph

C3rdDecryptBase::C3rdDecryptBase()
    : m_hook(), m_bound(false), m_output(static_cast<uint8_t*>(std::malloc(kDecryptOutputSize))), m_pipe(nullptr)
{
}

// The pipe goes back to the hook that opened it; before any binding both the pipe and the hook's
// close are null, so nothing is called.
C3rdDecryptBase::~C3rdDecryptBase()
{
    std::free(m_output);
    if (m_pipe && m_hook.close)
        m_hook.close(m_pipe);
}

// Binds the hook, opens the pipe, checks the range, decrypts, then splices the result in. The body
// and its length stay untouched until the result has been accepted. With a body of 100 bytes,
// offset 10, length 32 and 20 bytes produced, the result fills bytes 10 to 29, the 58 bytes from
// 42 move to 30, and the new length is 88.
int C3rdDecryptBase::Decrypt(int encryptType, uint8_t* body, uint32_t* bodyLength, uint32_t offset, uint32_t length)
{
    // The output buffer is null when the constructor's allocation failed; each call then returns
    // 0.
    if (!body || !bodyLength || !m_output)
        return 0;
    if (!m_bound || encryptType != m_hook.type)
    {
        Play3rdDecryptHook hook;
        if (!findHook(encryptType, &hook))
        {
            PLAY_LOG(PLAY_LOG_ERROR, "3rd Decrypt get type failed.");
            return 0;
        }
        // A pipe belongs to the hook that opened it.
        if (m_pipe && m_hook.close)
            m_hook.close(m_pipe);
        m_pipe = nullptr;
        m_hook = hook;
        m_bound = true;
    }
    // Comes before open, since a hook may need its init before it can give out pipes.
    initialiseOnce(m_hook.type);
    if (!m_pipe && m_hook.open)
    {
        m_pipe = m_hook.open();
        if (!m_pipe)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "3rd Decrypt Open Failed.");
            return 0;
        }
    }
    // The encrypted part must lie inside the body, and the result must fit where it was.
    if (!m_hook.decrypt || uint64_t(offset) + length > *bodyLength || length > uint32_t(INT32_MAX))
    {
        // The range sum is taken in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10
        // in 32 bits and pass the check.
        PLAY_LOG(PLAY_LOG_ERROR, "3rd Decrypt Failed. nRet:%d", -1);
        return 0;
    }
    // Holds the buffer's room on entry, 524288 bytes, and the produced size afterwards.
    int outLength = int(kDecryptOutputSize);
    const int r = m_hook.decrypt(m_pipe, body + offset, int(length), m_output, &outLength);
    if (r < 1)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "3rd Decrypt Failed. nRet:%d", r);
        return 0;
    }
    // A result longer than the encrypted part would overwrite the bytes that follow it; a shorter
    // one is fine, as the tail moves down.
    if (outLength < 0 || uint32_t(outLength) > length || uint32_t(outLength) > kDecryptOutputSize)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "3rd Decrypt Failed. nRet:%d, nOutLen:%d", r, outLength);
        return 0;
    }
    PLAY_LOG(PLAY_LOG_INFO, "3rd Decrypt. nRet:%d, nOutLen:%d", r, outLength);
    std::memcpy(body + offset, m_output, size_t(outLength));
    // The ranges can overlap, hence memmove; with equal lengths the tail lands where it already
    // was.
    std::memmove(body + offset + outLength, body + offset + length, size_t(*bodyLength - offset - length));
    *bodyLength = *bodyLength - length + uint32_t(outLength);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The key-management hook

namespace {

// Leaves room for 63 characters and the terminator.
const size_t kTextField = 64;

// One open pipe as the library sees it.
struct PipeRecord
{
    uint8_t area[68];
    // The key by which Decrypt and Close find the record.
    void* handle;
};

struct KmcState
{
    std::mutex lock; // the functions, the texts, the port
    // True only after every required function was found; the hook's methods test it before using a
    // pointer.
    bool loaded = false;
    KT_KMC_Init_fn init = nullptr;
    KT_KMC_UnInit_fn uninit = nullptr;
    KT_KMC_SM4_OpenPipe_fn openPipe = nullptr;
    KT_KMC_SM4_Decrypt_fn decrypt = nullptr;
    KT_KMC_SM4_Decrypt_23_fn decrypt23 = nullptr;
    KT_KMC_SM4_ClosePipe_fn closePipe = nullptr;
    KT_KMC_GetErrorString_fn errorString = nullptr;
    char server[kTextField] = {};
    char mac[kTextField] = {};
    uint16_t port = 0;

    // Guards the list alone. It is never held together with the other lock, so there is no locking
    // order to keep.
    std::mutex pipeLock;
    std::list<PipeRecord> pipes;
};

KmcState& kmc()
{
    static KmcState* s = new KmcState; // lives as long as the process
    return *s;
}

// Under the state's lock.
bool loadKmcLibrary(KmcState& s)
{
    if (s.loaded)
        return true;
    void* module = loadLibraryFromModuleDir(KT_KMC_LIBRARY);
    if (!module)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "LoadKMCLibrary Failed.");
        return false;
    }
    s.init = reinterpret_cast<KT_KMC_Init_fn>(dlsym(module, "KT_KMC_Init"));
    s.uninit = reinterpret_cast<KT_KMC_UnInit_fn>(dlsym(module, "KT_KMC_UnInit"));
    s.openPipe = reinterpret_cast<KT_KMC_SM4_OpenPipe_fn>(dlsym(module, "KT_KMC_SM4_OpenPipe"));
    s.decrypt = reinterpret_cast<KT_KMC_SM4_Decrypt_fn>(dlsym(module, "KT_KMC_SM4_Decrypt"));
    s.decrypt23 = reinterpret_cast<KT_KMC_SM4_Decrypt_23_fn>(dlsym(module, "KT_KMC_SM4_Decrypt_23"));
    s.closePipe = reinterpret_cast<KT_KMC_SM4_ClosePipe_fn>(dlsym(module, "KT_KMC_SM4_ClosePipe"));
    s.errorString = reinterpret_cast<KT_KMC_GetErrorString_fn>(dlsym(module, "KT_KMC_GetErrorString"));
    // The error text function is optional, because errorText copes without it.
    if (!s.init || !s.uninit || !s.openPipe || !s.decrypt || !s.decrypt23 || !s.closePipe)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "LoadKMCLibrary Failed. Symbol is null.");
        dlclose(module);
        // errorText tests this pointer and not the loaded flag, so it must not keep pointing into
        // the closed module.
        s.init = nullptr;
        s.errorString = nullptr;
        return false;
    }
    s.loaded = true;
    return true;
}

// Returns an empty text instead of null, because the result goes to a %s in the log calls.
const char* errorText(const KmcState& s, int code)
{
    const char* text = s.errorString ? s.errorString(code) : nullptr;
    return text ? text : "";
}

} // namespace

// Loads the library, registers the hook and stores the texts. The library's own init is not called
// here but by Init, when the first frame of type 4 is decrypted.
int DIrARURizeduda::Initial(const char* serverAddress, int serverPort, const char* macAddress)
{
    if (!serverAddress || !macAddress)
        return 0;
    // The texts live in 64-byte fields; a cut address would name another server.
    if (std::strlen(serverAddress) >= kTextField || std::strlen(macAddress) >= kTextField)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "DIrARURizeduda Initial Failed. text too long.");
        return 0;
    }
    KmcState& s = kmc();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (!loadKmcLibrary(s))
            return 0;
    }
    // The initialiser is positional, so the functions must follow the field order of
    // Play3rdDecryptHook.
    const Play3rdDecryptHook hook = {4, &DIrARURizeduda::Init, &DIrARURizeduda::DeInit, &DIrARURizeduda::Open,
                                     &DIrARURizeduda::Decrypt, &DIrARURizeduda::Close};
    register3rdDecryptHook(&hook); // a second call finds type 4 taken
    std::lock_guard<std::mutex> lock(s.lock);
    // strncpy fills the rest of the field with zeros, so a shorter text leaves nothing of a longer
    // one stored before.
    std::strncpy(s.server, serverAddress, kTextField - 1);
    std::strncpy(s.mac, macAddress, kTextField - 1);
    s.port = uint16_t(serverPort);
    PLAY_LOG(PLAY_LOG_INFO, "DIrARURizeduda Initial Success. %s, %d, %s", s.server, int(s.port), s.mac);
    return 1;
}

// Turns the library's 0 for success into the hook's 1. The lock is held through the call so that
// Initial cannot change the texts meanwhile.
int DIrARURizeduda::Init()
{
    KmcState& s = kmc();
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.loaded)
        return 0;
    const int r = s.init(s.server, s.port, s.mac);
    PLAY_LOG(PLAY_LOG_INFO, "DIrARURizeduda Init. nRet:%d, errString:%s", r, errorText(s, r));
    return r == 0 ? 1 : 0;
}

int DIrARURizeduda::DeInit()
{
    KmcState& s = kmc();
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.loaded)
        return 0;
    // The function pointers and the loaded flag stay as they are; only the library's own state is
    // shut down.
    s.uninit();
    PLAY_LOG(PLAY_LOG_INFO, "DIrARURizeduda DeInit.");
    return 1;
}

void* DIrARURizeduda::Open()
{
    KmcState& s = kmc();
    KT_KMC_SM4_OpenPipe_fn openPipe;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        openPipe = s.loaded ? s.openPipe : nullptr;
    }
    if (!openPipe)
        return nullptr;
    void* handle = nullptr;
    // Success is judged by the handle, which starts as null, not by the call's result.
    openPipe(&handle);
    if (handle)
    {
        PipeRecord record;
        std::memset(&record, 0, sizeof record);
        record.handle = handle;
        std::lock_guard<std::mutex> lock(s.pipeLock);
        s.pipes.push_back(record);
    }
    PLAY_LOG(PLAY_LOG_INFO, "DIrARURizeduda Open handle:%p", handle);
    return handle;
}

// outLength carries the room on entry and the produced size on return. The function pointer and
// the pipe's record are copied under their locks, so the library call itself runs without either.
int DIrARURizeduda::Decrypt(void* pipe, const uint8_t* data, int length, uint8_t* out, int* outLength)
{
    KmcState& s = kmc();
    if (!outLength || !out || !data || length <= 0)
        return 0;
    // The library is not told the room of the output; SM4 never makes the data longer.
    if (length > *outLength)
    {
        *outLength = 0;
        return 0;
    }
    KT_KMC_SM4_Decrypt_23_fn decrypt23;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        decrypt23 = s.loaded ? s.decrypt23 : nullptr;
    }
    if (!decrypt23)
        return 0;
    PipeRecord copy;
    std::memset(&copy, 0, sizeof copy);
    {
        std::lock_guard<std::mutex> lock(s.pipeLock);
        for (const PipeRecord& r : s.pipes)
            if (r.handle == pipe)
                copy = r;
    }
    int produced = 0;
    const int r = decrypt23(pipe, data, copy.area + 4, reinterpret_cast<unsigned char*>(&copy), length, out, &produced);
    // The produced count decides, and the library's result is only logged: for 32 bytes in, a
    // count of 0 or 33 fails and 1 to 32 succeeds.
    if (produced <= 0 || produced > length)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "DIrARURizeduda Decrypt Error. nRet:%d, errString:%s", r, errorText(s, r));
        *outLength = 0;
        return 0;
    }
    *outLength = produced;
    return 1;
}

// Drops the record first, then closes the pipe in the library. A null pipe counts as closed.
int DIrARURizeduda::Close(void* pipe)
{
    if (!pipe)
        return 1;
    KmcState& s = kmc();
    PLAY_LOG(PLAY_LOG_INFO, "DIrARURizeduda Close. handle:%p", pipe);
    {
        std::lock_guard<std::mutex> lock(s.pipeLock);
        for (auto it = s.pipes.begin(); it != s.pipes.end(); ++it)
            if (it->handle == pipe)
            {
                s.pipes.erase(it);
                PLAY_LOG(PLAY_LOG_INFO, "DIrARURizeduda Close. erase ok.");
                break;
            }
    }
    KT_KMC_SM4_ClosePipe_fn closePipe;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        closePipe = s.loaded ? s.closePipe : nullptr;
    }
    // The library gets the address of the local parameter, so the caller's own pointer is not
    // changed.
    if (closePipe)
        closePipe(&pipe);
    return 1;
}

} // namespace Media
} // namespace Vidrel
