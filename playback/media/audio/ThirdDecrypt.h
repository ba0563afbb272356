// Decryption of frames encrypted for an outside party (encryption types 4 and above): the
// process-wide table of decryption hooks, the per-graph decrypter that binds the hook of a frame's
// type, and the library's own hook over the key-management library.
#ifndef VIDREL_MEDIA_THIRDDECRYPT_H
#define VIDREL_MEDIA_THIRDDECRYPT_H

#include "MediaServices.h"

#include <cstdint>

namespace Vidrel {
namespace Media {

const int kDecryptHookSlots = 8;
const uint32_t kDecryptOutputSize = 0x80000;

// 1 when stored; 0 for a null record, a type already registered or a full table.
int register3rdDecryptHook(const Play3rdDecryptHook* hook);

class C3rdDecryptBase : public Vidrel::C3rdDecryptBase
{
public:
    C3rdDecryptBase();
    ~C3rdDecryptBase() override;
    C3rdDecryptBase(const C3rdDecryptBase&) = delete;
    C3rdDecryptBase& operator=(const C3rdDecryptBase&) = delete;

    // 1 after replacing the encrypted part of the body in place; 0 leaves the frame as it was.
    int Decrypt(int encryptType, uint8_t* body, uint32_t* bodyLength, uint32_t offset, uint32_t length) override;

private:
    Play3rdDecryptHook m_hook;
    bool m_bound;
    uint8_t* m_output;
    void* m_pipe;
};

// The library's hook (type 4) over the key-management library's SM4 pipes.
class DIrARURizeduda
{
public:
    // 1 after loading the library and keeping the server and the MAC address; 0 for a null or
    // over-long text or a library that cannot be loaded.
    static int Initial(const char* serverAddress, int serverPort, const char* macAddress);

    static int Init();
    static int DeInit();
    static void* Open();
    static int Decrypt(void* pipe, const uint8_t* data, int length, uint8_t* out, int* outLength);
    static int Close(void* pipe);
};

} // namespace Media
} // namespace Vidrel

#endif
