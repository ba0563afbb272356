// Fake libusb 0.1 library with simulated buses and recorders, for the tests of the USB
// camera library. Load it in place of libusb-0.1.so.4; drive it through the fakeusb_ calls.
//
// A plugged device of vendor 0x4255, product 0x0002 behaves as a recorder: it answers the
// vendor control requests (command out type 0x40, reply in type 0xC0 / bRequest 0xA0) from
// its own model of accounts, files and parameters, serves "USBD" frames of a requested file
// on bulk reads of endpoint 0x81 and captures bulk writes to endpoint 0x01. A file whose last
// transfer is a full one is closed by an empty transfer, which stays on the endpoint until it is
// read, also past the next download request.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FAKEUSB_OP_OPEN = 1,
    FAKEUSB_OP_SET_CONFIG,
    FAKEUSB_OP_CONTROL_OUT,
    FAKEUSB_OP_CONTROL_IN,
    FAKEUSB_OP_BULK_READ,
    FAKEUSB_OP_BULK_WRITE,
    FAKEUSB_OP_RESET,
    FAKEUSB_OP_COUNT
};

typedef struct {
    int year, month, day, hour, minute, second;
} fakeusb_time;

typedef struct {
    int requestType, request, value, index, length, timeout;
    uint8_t data[4096];  // the data stage of a command (type 0x40), the first bytes of it
} fakeusb_request;

// Forget every device and every setting; the device records are freed.
void fakeusb_reset(void);
// Plug a device into bus 1..8; returns its id (> 0). It appears at the next usb_find_devices.
int fakeusb_plug(int bus, unsigned vendor, unsigned product);
// Pull it out: every transfer fails from now on; it leaves the lists at the next usb_find_devices.
void fakeusb_unplug(int dev);
// Back in: the recorder keeps its files and settings, a login and a download start afresh.
void fakeusb_replug(int dev);
// Pulled out as a download of the named file reaches this byte offset.
void fakeusb_unplug_in(int dev, const char* name, int64_t bytes);
// Each piece of a download is served no sooner than ms after the one before (a slow cable).
void fakeusb_set_pace(int dev, int ms);

// Recorder model.
void fakeusb_set_account(int dev, const char* user, const char* password);
void fakeusb_set_param(int dev, const char* key, const char* value);  // e.g. "sn", "time", "platforminfo"
int fakeusb_get_param(int dev, const char* key, char* out, int size);  // 1 when the key is set
// A file on the recorder; its content comes from hostPath, else from data (copied), else a
// pattern (byte at offset o is fakeusb_pattern_byte(o)) of the given size.
void fakeusb_add_file(int dev, const char* name, const char* kind, const fakeusb_time* start,
                      const fakeusb_time* end, const char* hostPath, const void* data, int64_t size);
// A file whose content is served from the caller's memory without copying (kept alive by the caller).
void fakeusb_add_file_ref(int dev, const char* name, const char* kind, const void* data, int64_t size);
// A recorder that lies: the listing gives this size for the file, its frames what it holds.
void fakeusb_set_listed_size(int dev, const char* name, int64_t size);
// Every download of the file stops once this many bytes of it went out (the transfer ends).
void fakeusb_cut_downloads(int dev, const char* name, int64_t bytes);
// As a command with this code reaches the recorder, before it acts on it: fn(dev, the command's
// text as UTF-8, user). fn runs with the fake's lock held and must not call fakeusb_ functions.
// A null fn ends it.
typedef void (*fakeusb_command_fn)(int dev, const char* text, void* user);
void fakeusb_on_command(int dev, int code, fakeusb_command_fn fn, void* user);
int fakeusb_file_count(int dev);
uint8_t fakeusb_pattern_byte(int64_t offset);
// The next `times` commands with this code get this reply instead of the model's.
void fakeusb_script_reply(int dev, int code, const char* reply, int times);
// Every command with this code is answered "ret=processing" n times before its real reply.
void fakeusb_script_processing(int dev, int code, int n);
// Of the next operations of kind op, let `skip` pass and fail `count` of them.
void fakeusb_fail(int dev, int op, int skip, int count);
// The device is pulled out as the n-th (from now, 1-based) operation of kind op begins.
void fakeusb_unplug_at(int dev, int op, int n);
// Raw bulk transfers served on reads before anything else (for malformed streams).
void fakeusb_queue_bulk(int dev, const void* data, int length);
// Drops the raw transfers nobody has read yet; returns how many there were.
int fakeusb_drop_bulk(int dev);
// After `after` more bulk reads every read waits out its time-out and brings nothing
// (counted as "stalled"); -1 ends the stall.
void fakeusb_stall_bulk(int dev, int after);
// Serve no frames for downloads (only queued raw transfers).
void fakeusb_set_raw_only(int dev, int on);
// Replies to the reads of the upgrade end command, in order; the last one repeats.
void fakeusb_set_upgrade_replies(int dev, const char* const* replies, int n);
// Result of usb_reset on this device.
void fakeusb_set_reset_result(int dev, int result);

// What happened.
// Off: requests are no longer kept (long runs that would hoard them); on by default.
void fakeusb_keep_requests(int dev, int on);
int fakeusb_request_count(int dev);
void fakeusb_forget_requests(int dev);  // for long runs: the log starts empty again
int fakeusb_get_request(int dev, int i, fakeusb_request* out);
// The data stage of request i as UTF-8 (UTF-16LE up to its NUL); the length, or -1.
int fakeusb_request_text(int dev, int i, char* out, int size);
// Index of the last command (type 0x40) with this code, or -1.
int fakeusb_last_command(int dev, int code);
int64_t fakeusb_bulk_written(int dev, void* out, int64_t size);  // total captured bytes
int fakeusb_bulk_write_count(int dev);
int fakeusb_op_count(int dev, int op);
int fakeusb_open_handles(int dev);
// "reboot", "format", "shutdown", "reset", "logout", "stalled", "command in transfer" (a command
// other than a download's while a file's data is still to be sent)
int fakeusb_counter(int dev, const char* what);
int fakeusb_scan_count(void);  // calls of usb_find_devices so far

// Legacy cameras (product 0x0001): which request family the camera speaks, written from the
// protocol tables. A camera answers only its own family's requests; anything else stalls.
enum {
    FAKEUSB_FAMILY_NONE = 0,
    FAKEUSB_FAMILY_OLDER,
    FAKEUSB_FAMILY_BFTD,
    FAKEUSB_FAMILY_MD,
    FAKEUSB_FAMILY_TCL,
    FAKEUSB_FAMILY_JY,
    FAKEUSB_FAMILY_STANDARD
};
// code: the access code the camera accepts (first six bytes); id: its ID bytes.
void fakeusb_set_legacy(int dev, int family, const char* code, const void* id, int idLength);
// The TCL camera's fixed six-digit field (default "000000").
void fakeusb_set_tcl_field(int dev, const char* sixDigits);
// Every later reply of the control pipe brings at most n bytes (-1: no cap).
void fakeusb_legacy_reply_cap(int dev, int n);
// Queues a reply for the legacy control pipe, answered before the model's own: the next read
// gets these bytes as they are (cut to the read's length); a negative length stalls that read.
void fakeusb_legacy_raw_reply(int dev, const void* data, int length);
// Drops the queued replies nobody has read; returns how many there were.
int fakeusb_legacy_drop_raw(int dev);
// What the camera was given: "time" (bytes of the set-time payload or text), "password", "id".
int fakeusb_legacy_state(int dev, const char* key, void* out, int size);
// Standard interface model: ID code (5 bytes), information record (89 bytes), resolution, energy.
void fakeusb_set_standard(int dev, const void* idCode, const void* info, int width, int height, int energy);
// Reply status of every later block (0: the model's own).
void fakeusb_standard_status(int dev, int status);

// An independent USBD frame encoder for tests: writes n + 40 bytes, returns that count.
int fakeusb_frame_encode(void* out, int64_t total, int64_t offset, int frameNumber, const void* data, int n);

#ifdef __cplusplus
}
#endif
