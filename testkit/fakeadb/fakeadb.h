// A fake adb program and a fake sysfs USB tree in a temporary folder, for the link library's
// tests. The fake adb answers "-s SERIAL forward tcp:L tcp:R" and "kill-server" as a mode file
// per serial says, and logs every argument vector it was started with.
#pragma once

#include <string>
#include <vector>

namespace fakeadb {

class FakeAdb {
public:
    explicit FakeAdb(const std::string& folder);  // the folder must exist
    const std::string& path() const { return program_; }
    // ok: no output, exit 0 | offline: "error: device offline" | offline-once: offline on the
    // first forward, then ok | notfound: "error: device 'S' not found" | modern-notfound:
    // "adb: error: device 'S' not found" | hang: prints an offline error, then never ends |
    // busy: the local port cannot be bound
    void setMode(const std::string& serial, const std::string& mode);
    // Each started argument vector, joined by single blanks, in order.
    std::vector<std::string> calls() const;
    int forwardsOf(const std::string& serial) const;

private:
    std::string folder_, program_;
};

class FakeSysfs {
public:
    explicit FakeSysfs(const std::string& root);
    const std::string& root() const { return root_; }
    const std::string& deviceRoot() const { return devRoot_; }
    // A USB device entry (e.g. "1-1.4"); serial empty: no serial file.
    void addDevice(const std::string& name, const std::string& vendor, const std::string& product,
                   const std::string& serial, int busnum = 1, int devnum = 5);
    // One of its interfaces (e.g. "1-1.4:1.1"); class/subclass/protocol as hex text.
    void addInterface(const std::string& name, const std::string& cls, const std::string& subclass,
                      const std::string& protocol, int number);
    // A device node for it under the device root (a plain file: it cannot be reset).
    void addNode(int busnum, int devnum);
    void remove(const std::string& name);  // the device and its interfaces
    // Any further attribute file of an entry (e.g. "authorized"), and its content now.
    void setAttribute(const std::string& name, const std::string& attribute, const std::string& value);
    std::string attribute(const std::string& name, const std::string& attribute) const;

private:
    std::string root_, devRoot_;
};

}  // namespace fakeadb
