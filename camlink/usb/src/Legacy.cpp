// The single legacy camera: the older families' binary requests and the standard recorder
// interface's command block. Everything here runs under the legacy lock.
#include <cstring>
#include <ctime>
#include <string>

#include "Core.h"
#include "caddow/Legacy.h"

using namespace caddow;

namespace {

// In USB terms 0x40 is a vendor request to the device and 0xC0 the same kind of request with data
// coming back.
constexpr int kRequestType = 0x40;
constexpr int kReplyType = 0xC0;
constexpr int kRequest = 0x55;
constexpr int kValue = 0xAA;
constexpr int kLegacyTimeout = 10000;
constexpr int kStandardTimeout = 150;
constexpr int kJyTimeout = 1000;
constexpr int kReplyBuffer = 100;
constexpr int kMaxId = 36;  // the payload area of the 48-byte set-ID request

// What each family's camera answers to an accepted login: three words, then six zero bytes.
struct Ack {
    uint32_t w0, w1, w2;
};
constexpr Ack kAckOlder{0x4B4F0166, 6, 0x9900};
constexpr Ack kAckBftd{0x4B4F0153, 6, 0x6500};
constexpr Ack kAckMd{0x4B4F0154, 6, 0x6600};
constexpr Ack kAckTcl{0x4B4F012D, 6, 0};

const uint8_t kJyHead[16] = {0x45, 0x3A, 0x02, 0x67, 0x23, 0x01, 0x00, 0x00,
                             0x20, 0x00, 0x00, 0x00, 0xBA, 0xC5, 0xFD, 0x98};

// Guards tclField only; localClock is atomic and needs no lock.
std::mutex settingsLock;
char tclField[7] = "000000";
std::atomic<DSJ_LocalClock> localClock{nullptr};

void put32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = (v >> 24) & 0xFF;
}

// Replaces whatever out held. The explicit length of 12 keeps the zero bytes: 0x166 becomes 66 01
// 00 00.
void putHead(std::string& out, uint32_t w0, uint32_t w1, uint32_t w2) {
    uint8_t b[12];
    put32(b, w0);
    put32(b + 4, w1);
    put32(b + 8, w2);
    out.assign(reinterpret_cast<char*>(b), 12);
}

// Up to n bytes of a text, stopping at its end, padded with zeros: a short code is never
// read past its terminator.
std::string bytesOf(const char* text, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n && text[i]; ++i) s[i] = text[i];
    return s;
}

// Nine 32-bit fields make the 36 bytes that binarySetTime() announces in its second word. Month
// and year go out exactly as the struct holds them.
std::string timeBytes(const _ST_tm& t) {
    const int32_t f[9] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
    std::string s(36, '\0');
    for (int i = 0; i < 9; ++i) put32(reinterpret_cast<uint8_t*>(&s[static_cast<size_t>(i) * 4]), static_cast<uint32_t>(f[i]));
    return s;
}

// The legacy handle while the caller holds the legacy lock; null when no camera is open.
UsbDevHandle* legacyHandle() { return global().legacyHandle; }

// Works on a copy because usbControl() gets a writable pointer. Taking the size from the string
// keeps embedded zero bytes in the request.
int sendRequest(const std::string& request) {
    std::string copy = request;
    return usbControl(legacyHandle(), kRequestType, kRequest, kValue, 0,
                      reinterpret_cast<uint8_t*>(copy.data()), static_cast<int>(copy.size()), kLegacyTimeout);
}

// Clears kReplyBuffer bytes whatever length is asked for, so the buffer must always be that large.
// Bytes the camera did not send then read as zero, which accepted() relies on beyond the twelfth.
int readReply(uint8_t* buffer, int length) {
    std::memset(buffer, 0, kReplyBuffer);
    return usbControl(legacyHandle(), kReplyType, kRequest, kValue, 0, buffer, length, kLegacyTimeout);
}

// The caller must hold the legacy lock. It may be called with no camera open, and it resets device
// and key together with the handle so that the three stay consistent.
void closeLegacy() {
    Global& g = global();
    if (g.legacyHandle) usbClose(g.legacyHandle);
    g.legacyHandle = nullptr;
    g.legacyDevice = nullptr;
    g.legacyKey = DeviceKey{};
}

// For kAckOlder the block begins 66 01 4F 4B 06 00, so a matching reply is accepted at the sixth
// byte, the first zero. The other acknowledgements also have 6 as their second word and are
// decided at the same place.
bool accepted(const uint8_t* reply, const Ack& ack) {
    uint8_t block[18] = {};
    put32(block, ack.w0);
    put32(block + 4, ack.w1);
    put32(block + 8, ack.w2);
    // compared as a zero-terminated byte string; the block itself ends in zeros
    for (size_t i = 0; i < sizeof block; ++i) {
        if (reply[i] != block[i]) return false;
        if (reply[i] == 0) return true;
    }
    return true;
}

// Request, pause, reply, pause: the shape of every control-request operation.
int requestReply(const std::string& request, int replyLength, uint8_t* reply, unsigned pauseAfterRequest = 10) {
    // The pause follows a failed send too; only then is the read left out.
    int r = sendRequest(request);
    sleepMs(pauseAfterRequest);
    if (r < 0) return -1;
    r = readReply(reply, replyLength);
    sleepMs(10);
    return r;
}

// A refused code and a failed transfer both give kTransferFailed; kBadReply means that no camera
// is open or the code is null. The code is cut or zero-padded to six bytes, which makes an 18-byte
// request after a 12-byte head.
int login(const char* code, const std::string& head, const Ack& ack) {
    std::lock_guard<std::mutex> l(global().legacyLock);
    if (!legacyHandle() || !code) return kBadReply;
    uint8_t reply[kReplyBuffer];
    if (requestReply(head + bytesOf(code, 6), 12, reply) < 0) return kTransferFailed;
    return accepted(reply, ack) ? kOk : kTransferFailed;
}

// The 6 in the second word equals the number of code bytes that login() appends.
int binaryLogin(const char* code, uint32_t w0, uint32_t w2, const Ack& ack) {
    std::string head;
    putHead(head, w0, 6, w2);
    return login(code, head, ack);
}

// Success means that both transfers went through; the content of the reply is not examined.
int binarySetTime(const _ST_tm* time, uint32_t w0, uint32_t w2) {
    std::lock_guard<std::mutex> l(global().legacyLock);
    if (!legacyHandle() || !time) return kBadReply;
    std::string request;
    putHead(request, w0, 36, w2);
    request += timeBytes(*time);
    uint8_t reply[kReplyBuffer];
    return requestReply(request, 12, reply) < 0 ? kTransferFailed : kOk;
}

// Reads the 25-byte ID reply; copies `count` bytes from `from`, needing at least `need` bytes.
// count < 0: the bytes after the first 12 that arrived.
int getId(unsigned char* id, const std::string& request, unsigned pause, int need, int from, int count) {
    std::lock_guard<std::mutex> l(global().legacyLock);
    if (!legacyHandle() || !id) return kBadReply;
    uint8_t reply[kReplyBuffer];
    int got = requestReply(request, 25, reply, pause);
    // This also catches the negative result of a failed transfer.
    if (got < need) return kTransferFailed;
    // With count below zero, a 25-byte reply yields 13 bytes, while a 12-byte reply yields none
    // and still returns kOk with id untouched. The caller's buffer needs room for up to 13 bytes,
    // and no terminator is added.
    int n = count >= 0 ? count : got - 12;
    if (n > 13) n = 13;
    std::memcpy(id, reply + from, static_cast<size_t>(n));
    return kOk;
}

// Holds the lock from the request to the close, so no other locked operation can use the handle in
// between. If the send fails the camera stays open; after success the handle is gone and later
// calls find no camera.
int diskMode(const std::string& request) {
    std::lock_guard<std::mutex> l(global().legacyLock);
    if (!legacyHandle()) return kBadReply;
    if (sendRequest(request) < 0) return kTransferFailed;
    sleepMs(10);
    uint8_t reply[kReplyBuffer];
    readReply(reply, 12);  // the camera may already be switching: its answer does not matter
    sleepMs(10);
    closeLegacy();
    return kOk;
}

// The field fills bytes 1 to 6, so length must be at least 7. settingsLock is released on return,
// before the callers take the legacy lock.
std::string tclFrame(uint8_t first, size_t length) {
    std::string frame(length, '\0');
    frame[0] = static_cast<char>(first);
    std::lock_guard<std::mutex> g(settingsLock);
    std::memcpy(&frame[1], tclField, 6);
    return frame;
}

// ---------------------------------------------------------------------------- standard block

constexpr size_t kBlock = 104;
// Leaves 92 bytes of data in a block.
constexpr size_t kData = 12;

// Layout of a block in both directions: command in bytes 0-3, status in 4-5, access code in 6-11,
// data from 12 on. A null access code leaves its six bytes zero.
struct CommandBlock {
    uint8_t bytes[kBlock] = {};
    CommandBlock(uint32_t command, const char* accessCode) {
        put32(bytes, command);
        if (accessCode) {
            std::string code = bytesOf(accessCode, 6);
            std::memcpy(bytes + 6, code.data(), 6);
        }
    }
    uint8_t* data() { return bytes + kData; }
    uint16_t status() const { return static_cast<uint16_t>(bytes[4] | (bytes[5] << 8)); }
};

// The odd codes report success; the failures set in this code are the even values 2, 6 and 8.
bool okStatus(uint16_t s) { return s == 1 || s == 3 || s == 5 || s == 7; }

// Takes the lock itself, so it must not be called with the lock held: std::mutex is not recursive.
// The camera can be closed once this returns, which is why exchangeBlock() looks at the handle
// again.
bool legacyOpen() {
    std::lock_guard<std::mutex> l(global().legacyLock);
    return legacyHandle() != nullptr;
}

// Sends the block and reads the reply into it; false with status 2 when no camera is open or a
// transfer failed, else the reply's status decides.
bool exchangeBlock(CommandBlock& b, unsigned short& status) {
    // A unique_lock, so that it can be released as soon as the transfers are over; the rest
    // touches only the caller's block.
    std::unique_lock<std::mutex> l(global().legacyLock);
    if (!legacyHandle()) {
        status = 2;
        return false;
    }
    if (usbControl(legacyHandle(), kRequestType, kRequest, kValue, 0, b.bytes, kBlock, kStandardTimeout) < 0) {
        status = 2;
        return false;
    }
    // Without this, a short reply would leave bytes of the request to be taken for status or data.
    std::memset(b.bytes, 0, kBlock);
    int r = usbControl(legacyHandle(), kReplyType, kRequest, kValue, 0, b.bytes, kBlock, kStandardTimeout);
    l.unlock();
    if (r < 0) {
        status = 2;
        return false;
    }
    status = b.status();
    return okStatus(status);
}

// Common start of the calls with a password: null → false, status unchanged; no camera → 2.
bool begin(const char* password, bool pointersOk, unsigned short& status) {
    // A null argument is tested first, so it leaves status alone even when no camera is open.
    if (!password || !pointersOk) return false;
    if (!legacyOpen()) {
        status = 2;
        return false;
    }
    return true;
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" {

// Null restores the default of six zeros. Text of another length or with a non-digit is refused
// and the previous field stays in force.
CADDOW_API bool Dsj_SetTclField(const char* sixDigits) {
    const char* value = sixDigits ? sixDigits : "000000";
    if (std::strlen(value) != 6) return false;
    for (int i = 0; i < 6; ++i)
        if (value[i] < '0' || value[i] > '9') return false;
    std::lock_guard<std::mutex> g(settingsLock);
    // Seven bytes, to take the terminator along with the digits.
    std::memcpy(tclField, value, 7);
    return true;
}

// A null clock makes SyncDevTime() use the system's local time again.
CADDOW_API void Dsj_SetLocalClock(DSJ_LocalClock clock) { localClock.store(clock); }

// Opens nothing: it reports whether a legacy handle is already held.
CADDOW_API int ConnectDV() { return global().legacyHandle ? kOk : kBadReply; }

// Succeeds as well when no camera is open.
CADDOW_API int DisconnectDV() {
    Global& g = global();
    if (g.legacyHandle) {
        std::lock_guard<std::mutex> l(g.legacyLock);
        closeLegacy();
    }
    return kOk;
}

CADDOW_API int GetTime(_ST_tm*) { return kOk; }

// ---------------------------------------------------------------------------- older model

CADDOW_API int Login(const char* code) { return binaryLogin(code, 0x166, 0x9900, kAckOlder); }
// Within a family the low byte of the first word is constant: 0x66 here, 0x53 for BFTD, 0x54 for
// MD. The next byte follows the operation: 1 for login, 3 for setting the time, 4 for disk mode, 7
// for reading the ID.
CADDOW_API int SetTime(const _ST_tm* time) { return binarySetTime(time, 0x366, 0x9901); }

CADDOW_API int SetPassword(const char* password) {
    std::lock_guard<std::mutex> l(global().legacyLock);
    if (!legacyHandle() || !password) return kBadReply;
    std::string request;
    putHead(request, 0x460266, 6, 0x129918);
    // Six password bytes and 30 zeros bring the request to 48 bytes. Longer passwords are cut at
    // six, shorter ones padded with zeros.
    request += bytesOf(password, 6) + std::string(30, '\0');
    uint8_t reply[kReplyBuffer];
    return requestReply(request, 12, reply) < 0 ? kTransferFailed : kOk;
}

CADDOW_API int GetID(unsigned char* id) {
    std::string request;
    putHead(request, 0x10766, 13, 0x9901);
    // Waits 50 instead of the usual 10 before reading the answer.
    return getId(id, request, 50, 12, 12, -1);
}

CADDOW_API int SetID(const char* id) {
    std::lock_guard<std::mutex> l(global().legacyLock);
    if (!legacyHandle() || !id) return kBadReply;
    size_t n = std::strlen(id);
    if (n > kMaxId) return kBadReply;  // would not fit the request: nothing is sent
    std::string request;
    putHead(request, 0x460566, 13, 0x129930);
    // The id goes out without a terminator, so the request is 12 + n bytes and reaches 48 with the
    // longest id.
    request.append(id, n);
    uint8_t reply[kReplyBuffer];
    return requestReply(request, 12, reply) < 0 ? kTransferFailed : kOk;
}

CADDOW_API int IntoUDiskMode() {
    std::string request;
    putHead(request, 0x466, 0, 0xFFE19980);
    return diskMode(request);
}

// ---------------------------------------------------------------------------- BFTD

CADDOW_API int BFTD_Login(const char* code) { return binaryLogin(code, 0x153, 0x6500, kAckBftd); }
CADDOW_API int BFTD_SetTime(const _ST_tm* time) { return binarySetTime(time, 0x353, 0x6501); }

CADDOW_API int BFTD_GetID(unsigned char* id) {
    std::string request;
    putHead(request, 0x10753, 13, 0x6501);
    return getId(id, request, 10, 12, 12, -1);
}

CADDOW_API int BFTD_IntoUDiskMode() {
    std::string request;
    putHead(request, 0x50130453, 0, 0x5013655F);
    return diskMode(request);
}

// ---------------------------------------------------------------------------- MD

CADDOW_API int MD_Login(const char* code) { return binaryLogin(code, 0x154, 0x6600, kAckMd); }
CADDOW_API int MD_SetTime(const _ST_tm* time) { return binarySetTime(time, 0x354, 0x6600); }

CADDOW_API int MD_GetID(unsigned char* id) {
    std::string request;
    putHead(request, 0x754, 14, 0x21966FC);
    // Unlike the two families above, this one insists on the full 25 bytes and takes bytes 12 to
    // 24.
    return getId(id, request, 10, 25, 12, 13);
}

CADDOW_API int MD_IntoUDiskMode() {
    std::string request;
    putHead(request, 0x454, 0, 0x6600);
    return diskMode(request);
}

// ---------------------------------------------------------------------------- TCL

CADDOW_API int TCL_Login(const char* code) {
    std::string frame = tclFrame(0x2D, 12);  // 0x2D, the field, a zero byte, four zero bytes
    // The 12-byte frame takes the place of the three-word head, and login() appends the code after
    // it.
    return login(code, frame, kAckTcl);
}

CADDOW_API int TCL_SetTime(const TCL_Time* time) {
    std::lock_guard<std::mutex> l(global().legacyLock);
    if (!legacyHandle() || !time) return kBadReply;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%d%u%u%u%u%u", time->year, unsigned(time->month), unsigned(time->day),
                          unsigned(time->hour), unsigned(time->minute), unsigned(time->second));
    // snprintf returns the length the whole text would need, so text cut at 64 bytes is refused
    // here too. The longest accepted text has 16 characters; its zero then lands in byte 17, the
    // last of the frame.
    if (n < 0 || n + 1 > 17) return kBadReply;  // the text and its zero must fit bytes 1-17
    std::string frame(18, '\0');
    frame[0] = 0x36;
    frame[15] = 0x0A;
    std::memcpy(&frame[1], text, static_cast<size_t>(n) + 1);
    uint8_t reply[kReplyBuffer];
    return requestReply(frame, 12, reply) < 0 ? kTransferFailed : kOk;
}

CADDOW_API int TCL_GetID(unsigned char* id) {
    std::string frame(18, '\0');
    frame[0] = 0x7D;
    // Takes bytes 2 to 8 of the reply, which must have at least 12.
    return getId(id, frame, 10, 12, 2, 7);
}

CADDOW_API int TCL_IntoUDiskMode() { return diskMode(tclFrame(0x32, 12)); }

// ---------------------------------------------------------------------------- JY

CADDOW_API int JY_IntoUDiskMode(const char* time) {
    std::lock_guard<std::mutex> l(global().legacyLock);
    if (!legacyHandle() || !time) return kBadReply;
    uint8_t head[16];
    std::memcpy(head, kJyHead, 16);
    // Byte 0 is 0x36, bytes 1-14 hold the time text, padded with zeros if it is short, and byte 15
    // is 0x0A. The upper half repeats the 16-byte head.
    uint8_t timeBlock[32] = {};
    timeBlock[0] = 0x36;
    std::string digits = bytesOf(time, 14);
    std::memcpy(timeBlock + 1, digits.data(), 14);
    timeBlock[15] = 0x0A;
    std::memcpy(timeBlock + 16, kJyHead, 16);
    uint8_t switchBlock[32] = {0x4E, 0x20};
    switchBlock[15] = 0x30;
    std::memcpy(switchBlock + 16, kJyHead, 16);
    uint8_t reply[kReplyBuffer];

    UsbDevHandle* h = legacyHandle();
    // A failed write ends the sequence at once and leaves the camera open; closeLegacy() is
    // reached only after all four writes.
    if (usbBulkWrite(h, kEndpointOut, head, 16, kJyTimeout) < 0) return kTransferFailed;
    sleepMs(10);
    if (usbBulkWrite(h, kEndpointOut, timeBlock, 32, kJyTimeout) < 0) return kTransferFailed;
    sleepMs(10);
    // The result is ignored: a missing answer does not stop the sequence, and reply is not looked
    // at.
    usbBulkRead(h, kEndpointIn, reply, 12, kJyTimeout);
    sleepMs(10);
    // Refilled so that the second head does not depend on what the first write left in the buffer.
    std::memcpy(head, kJyHead, 16);
    if (usbBulkWrite(h, kEndpointOut, head, 16, kJyTimeout) < 0) return kTransferFailed;
    sleepMs(10);
    if (usbBulkWrite(h, kEndpointOut, switchBlock, 32, kJyTimeout) < 0) return kTransferFailed;
    sleepMs(10);
    usbBulkRead(h, kEndpointIn, reply, 12, kJyTimeout);
    sleepMs(10);
    closeLegacy();
    return kOk;
}

// ---------------------------------------------------------------------------- standard interface

CADDOW_API bool Init_Device(const char* idCode, unsigned short& status) {
    if (!idCode) return false;
    if (!legacyOpen()) {
        status = 2;
        return false;
    }
    // This command carries no access code; the ID code travels in the data area.
    CommandBlock b(1, nullptr);
    std::string code = bytesOf(idCode, 5);
    std::memcpy(b.data(), code.data(), 5);
    return exchangeBlock(b, status);
}

CADDOW_API bool GetIDCode(unsigned char* idCode, unsigned short& status) {
    if (!idCode) return false;
    if (!legacyOpen()) {
        status = 2;
        return false;
    }
    CommandBlock b(2, nullptr);
    if (!exchangeBlock(b, status)) return false;
    // Exactly five bytes without a terminator; on failure the caller's buffer is unchanged.
    std::memcpy(idCode, b.data(), 5);
    return true;
}

CADDOW_API bool GetZFYInfo(ZFY_INFO* info, const char* password, unsigned short& status) {
    if (!begin(password, info != nullptr, status)) return false;
    CommandBlock b(3, password);
    if (!exchangeBlock(b, status)) return false;
    // The copy has a fixed size, so ZFY_INFO must fit the 92 data bytes; WriteZFYInfo() depends on
    // the same limit.
    std::memcpy(info, b.data(), sizeof(ZFY_INFO));
    return true;
}

CADDOW_API bool WriteZFYInfo(const ZFY_INFO* info, const char* password, unsigned short& status) {
    if (!begin(password, info != nullptr, status)) return false;
    CommandBlock b(4, password);
    std::memcpy(b.data(), info, sizeof(ZFY_INFO));
    return exchangeBlock(b, status);
}

CADDOW_API bool SyncDevTime(const char* password, unsigned short& status) {
    if (!begin(password, true, status)) return false;
    DSJ_Time now{};
    // The pointer is loaded once, so a concurrent Dsj_SetLocalClock() cannot change it between the
    // test and the call.
    if (DSJ_LocalClock c = localClock.load()) {
        c(&now);
    } else {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        // struct tm counts years from 1900 and months from 0.
        now = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    }
    char text[64];
    // 5 March 2024, 09:07:00 becomes 20240305090700, the 14 characters that the check below
    // requires.
    int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour,
                          now.minute, now.second);
    if (n != 14) {  // a clock outside four-digit years: nothing sent, reported as a failed set
        status = 6;
        return false;
    }
    CommandBlock b(5, password);
    std::memcpy(b.data(), text, 14);
    bool ok = exchangeBlock(b, status);
    // Replaces whatever exchangeBlock() reported, so a failed transfer shows as 6 here, not 2.
    status = ok ? 3 : 6;
    return ok;
}

CADDOW_API bool SetMSDC(const char* password, unsigned short& status) {
    // A null password returns before anything is closed; every later path closes the camera, even
    // when the command failed.
    if (!password) return false;
    bool ok = false;
    if (legacyOpen()) {
        CommandBlock b(6, password);
        ok = exchangeBlock(b, status);
        // The result is reduced to 7 or 8, hiding the camera's own status.
        status = ok ? 7 : 8;
    } else {
        status = 2;
    }
    // Locked only now because legacyOpen() and exchangeBlock() each take this same mutex.
    std::lock_guard<std::mutex> l(global().legacyLock);
    closeLegacy();
    return ok;
}

CADDOW_API bool ReadDeviceResolution(int* width, int* height, const char* password, unsigned short& status) {
    if (!begin(password, width && height, status)) return false;
    // Width comes from data bytes 0-1 and height from 2-3, low byte first: 80 07 reads as 1920.
    CommandBlock b(7, password);
    if (!exchangeBlock(b, status)) return false;
    *width = get16(b.data());
    *height = get16(b.data() + 2);
    return true;
}

CADDOW_API bool ReadDeviceBatteryDumpEnergy(int* energy, const char* password, unsigned short& status) {
    // The camera is checked before the pointers, the reverse of begin(): a null argument with no
    // camera open gives status 2 here.
    if (!legacyOpen()) {
        status = 2;
        return false;
    }
    if (!energy || !password) return false;
    CommandBlock b(8, password);
    if (!exchangeBlock(b, status)) return false;
    *energy = get16(b.data());
    return true;
}

}  // extern "C"
