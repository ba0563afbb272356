// The sound card as the playback library sees it: an output device that plays queued blocks of PCM
// and hands each back when it is done, and an input device that fills queued buffers and hands
// them back full. Blocks go through ALSA when a device opens there; otherwise through the null
// device, which keeps what it was given and plays or records only as far as it is told (tests).
//
// VIDREL_AUDIO_DEVICE: "null" forces the null device, "alsa" allows ALSA only, unset tries ALSA and
// falls back to the null device. VIDREL_ALSA_PLAYBACK / VIDREL_ALSA_CAPTURE name the ALSA devices
// ("default").
#ifndef WAVEAUDIO_WAVEAUDIO_H
#define WAVEAUDIO_WAVEAUDIO_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace WaveAudio {

// Results.
enum
{
    WA_OK = 0,
    WA_ERROR = 1,
    WA_NODEVICE = 2,
    WA_INVALHANDLE = 5,
    WA_NOMEM = 7,
    WA_INVALPARAM = 11,
    WA_BADFORMAT = 32,
    WA_STILLPLAYING = 33,
    WA_UNPREPARED = 34
};

// Block flags.
enum
{
    BLOCK_DONE = 0x01,
    BLOCK_PREPARED = 0x02,
    BLOCK_INQUEUE = 0x10
};

// Notices to the owner's procedure, from the device's side (never under the owner's call).
enum
{
    NOTICE_CLOSE = 2,
    NOTICE_DONE = 3 // an output block was played, or an input buffer came back with its bytes
};

struct PcmFormat
{
    uint16_t formatTag; // 1 PCM
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
};

// A PCM format record with its derived fields filled in.
PcmFormat pcmFormat(int channels, int bitsPerSample, int samplesPerSec);

struct BlockHeader
{
    uint8_t* data;
    uint32_t bufferLength;
    uint32_t bytesRecorded;
    uintptr_t user;
    uint32_t flags; // read and written under the device's lock
    BlockHeader* next; // the device's queue
};

typedef void (*NoticeProc)(int notice, BlockHeader* header, void* context);

struct Device;

// Output. Query first, then open; a block is prepared before it is written and unprepared after
// it came back. Reset returns every queued block at once; close refuses while blocks are queued.
int outQuery(const PcmFormat& format);
int outOpen(Device** device, const PcmFormat& format, NoticeProc proc, void* context);
int outPrepare(Device* device, BlockHeader* header);
int outUnprepare(Device* device, BlockHeader* header);
int outWrite(Device* device, BlockHeader* header);
int outReset(Device* device);
int outClose(Device* device);
// Bytes played since the device was opened or last reset.
int outGetPosition(Device* device, uint64_t* bytes);
// Left volume in the low 16 bits, right in the high; one volume for the whole process.
int outGetVolume(Device* device, uint32_t* volume);
int outSetVolume(Device* device, uint32_t volume);
// Whether the block is back (played, or returned by a reset); read under the device's lock.
bool blockDone(Device* device, const BlockHeader* header);

// Input: buffers are prepared and added, then started; each comes back with its recorded bytes.
int inOpen(Device** device, const PcmFormat& format, NoticeProc proc, void* context);
int inPrepare(Device* device, BlockHeader* header);
int inUnprepare(Device* device, BlockHeader* header);
int inAddBuffer(Device* device, BlockHeader* header);
int inStart(Device* device);
int inStop(Device* device);
int inReset(Device* device);
int inClose(Device* device);

// The null device, for tests and machines without sound.
namespace NullDevice {

struct Written
{
    PcmFormat format;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> blocks; // the length of each block written
};

// Forgets what was written and goes back to immediate play, full volume and working devices.
void reset();
// Immediate (default): a written block is played at once. Held: blocks wait for play().
void setHeld(bool held);
// Plays queued output blocks in order until `bytes` more are played; a block comes back once it
// is fully played.
void play(uint64_t bytes);
// Every output device opened since reset: its format and the bytes written to it, in order.
std::vector<Written> written();
int openOutputs();
// The process volume as the null device holds it.
void setVolume(uint32_t volume);
uint32_t volume();
// Format queries and opens of both directions fail while set.
void setFailOpen(bool fail);

// Records the bytes into the running input device's queued buffers in order; each buffer comes
// back as soon as it is full, the rest waits for more bytes. False when no input device runs.
bool feed(const uint8_t* data, size_t length);
// Buffers queued on the open input devices.
int queuedInputs();
int openInputs();
// Starts of input devices fail while set.
void setFailStart(bool fail);

} // namespace NullDevice

} // namespace WaveAudio

#endif
