/*
 * Binds the USB library at run time, so the program starts without it. Each entry point is looked
 * up by name and stored in a table returned by value; a name the library lacks leaves a null
 * pointer, which callers must test before calling.
 */
#include "UsbLib.h"

#include <dlfcn.h>

namespace caddow {

namespace {
// F is deduced from the slot, so the cast follows the member's declared signature; the loader
// cannot check that it fits the real function.
template <typename F>
void resolve(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
}
}  // namespace

UsbApi bindUsbLibrary(const std::string& fileName) {
    UsbApi api;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the library's names from serving libraries loaded afterwards.
    void* lib = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return api;
// One word gives both the symbol name and the member, so members must be spelt like the exports.
#define CADDOW_RESOLVE(n) resolve(lib, #n, api.n)
    CADDOW_RESOLVE(usb_open);
    CADDOW_RESOLVE(usb_close);
    CADDOW_RESOLVE(usb_get_string);
    CADDOW_RESOLVE(usb_get_string_simple);
    CADDOW_RESOLVE(usb_get_descriptor_by_endpoint);
    CADDOW_RESOLVE(usb_get_descriptor);
    CADDOW_RESOLVE(usb_bulk_write);
    CADDOW_RESOLVE(usb_bulk_read);
    CADDOW_RESOLVE(usb_interrupt_write);
    CADDOW_RESOLVE(usb_interrupt_read);
    CADDOW_RESOLVE(usb_control_msg);
    CADDOW_RESOLVE(usb_set_configuration);
    CADDOW_RESOLVE(usb_claim_interface);
    CADDOW_RESOLVE(usb_release_interface);
    CADDOW_RESOLVE(usb_set_altinterface);
    CADDOW_RESOLVE(usb_resetep);
    CADDOW_RESOLVE(usb_clear_halt);
    CADDOW_RESOLVE(usb_reset);
    CADDOW_RESOLVE(usb_reset_ex);
    CADDOW_RESOLVE(usb_strerror);
    CADDOW_RESOLVE(usb_init);
    CADDOW_RESOLVE(usb_set_debug);
    CADDOW_RESOLVE(usb_find_busses);
    CADDOW_RESOLVE(usb_find_devices);
    CADDOW_RESOLVE(usb_device);
    CADDOW_RESOLVE(usb_get_busses);
    CADDOW_RESOLVE(usb_install_service_np);
    CADDOW_RESOLVE(usb_uninstall_service_np);
    CADDOW_RESOLVE(usb_install_driver_np);
    CADDOW_RESOLVE(usb_get_version);
    CADDOW_RESOLVE(usb_isochronous_setup_async);
    CADDOW_RESOLVE(usb_bulk_setup_async);
    CADDOW_RESOLVE(usb_interrupt_setup_async);
    CADDOW_RESOLVE(usb_submit_async);
    CADDOW_RESOLVE(usb_reap_async);
    CADDOW_RESOLVE(usb_free_async);
#undef CADDOW_RESOLVE
    return api;
}

}  // namespace caddow
