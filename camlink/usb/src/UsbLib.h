// The libusb 0.1 interface as Caddow binds it at run time: the record shapes of the 0.1 ABI
// and the table of entry points, each of which may be missing.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace caddow {

constexpr int kUsbPathMax = 4096;  // PATH_MAX on Linux; the 0.1 records hold PATH_MAX + 1 chars

struct UsbDeviceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct UsbBus;

struct UsbDevice {
    UsbDevice* next;
    UsbDevice* prev;
    char filename[kUsbPathMax + 1];
    UsbBus* bus;
    UsbDeviceDescriptor descriptor;
    void* config;
    void* dev;
    uint8_t devnum;
    unsigned char num_children;
    UsbDevice** children;
};

struct UsbBus {
    UsbBus* next;
    UsbBus* prev;
    char dirname[kUsbPathMax + 1];
    UsbDevice* devices;
    uint32_t location;
    UsbDevice* root_dev;
};

struct UsbDevHandle;  // opaque

// The 36 entry points in the order of the library's table. Caddow calls only some of them.
struct UsbApi {
    UsbDevHandle* (*usb_open)(UsbDevice*) = nullptr;
    int (*usb_close)(UsbDevHandle*) = nullptr;
    int (*usb_get_string)(UsbDevHandle*, int, int, char*, size_t) = nullptr;
    int (*usb_get_string_simple)(UsbDevHandle*, int, char*, size_t) = nullptr;
    int (*usb_get_descriptor_by_endpoint)(UsbDevHandle*, int, unsigned char, unsigned char, void*, int) = nullptr;
    int (*usb_get_descriptor)(UsbDevHandle*, unsigned char, unsigned char, void*, int) = nullptr;
    int (*usb_bulk_write)(UsbDevHandle*, int, char*, int, int) = nullptr;
    int (*usb_bulk_read)(UsbDevHandle*, int, char*, int, int) = nullptr;
    int (*usb_interrupt_write)(UsbDevHandle*, int, char*, int, int) = nullptr;
    int (*usb_interrupt_read)(UsbDevHandle*, int, char*, int, int) = nullptr;
    int (*usb_control_msg)(UsbDevHandle*, int, int, int, int, char*, int, int) = nullptr;
    int (*usb_set_configuration)(UsbDevHandle*, int) = nullptr;
    int (*usb_claim_interface)(UsbDevHandle*, int) = nullptr;
    int (*usb_release_interface)(UsbDevHandle*, int) = nullptr;
    int (*usb_set_altinterface)(UsbDevHandle*, int) = nullptr;
    int (*usb_resetep)(UsbDevHandle*, unsigned int) = nullptr;
    int (*usb_clear_halt)(UsbDevHandle*, unsigned int) = nullptr;
    int (*usb_reset)(UsbDevHandle*) = nullptr;
    int (*usb_reset_ex)(UsbDevHandle*, unsigned int) = nullptr;
    char* (*usb_strerror)() = nullptr;
    void (*usb_init)() = nullptr;
    void (*usb_set_debug)(int) = nullptr;
    int (*usb_find_busses)() = nullptr;
    int (*usb_find_devices)() = nullptr;
    UsbDevice* (*usb_device)(UsbDevHandle*) = nullptr;
    UsbBus* (*usb_get_busses)() = nullptr;
    int (*usb_install_service_np)() = nullptr;
    int (*usb_uninstall_service_np)() = nullptr;
    int (*usb_install_driver_np)(const char*) = nullptr;
    const void* (*usb_get_version)() = nullptr;
    int (*usb_isochronous_setup_async)(UsbDevHandle*, void**, unsigned char, int) = nullptr;
    int (*usb_bulk_setup_async)(UsbDevHandle*, void**, unsigned char) = nullptr;
    int (*usb_interrupt_setup_async)(UsbDevHandle*, void**, unsigned char) = nullptr;
    int (*usb_submit_async)(void*, char*, int) = nullptr;
    int (*usb_reap_async)(void*, int) = nullptr;
    int (*usb_free_async)(void**) = nullptr;
};

// Loads the library and resolves every name; a library that cannot be loaded leaves the table
// empty. The library is never unloaded.
UsbApi bindUsbLibrary(const std::string& fileName);

}  // namespace caddow
