// The files SQLite writes in this process, as a power cut would leave them: each file with the
// bytes it held at its last sync (a file never synced is not there), and a file deleted without
// a sync of its folder still there (its deletion may not have reached the disk). While it lives
// it is the process's default SQLite file layer, under every connection opened meanwhile
// (those of Qt's SQLite driver too, which shares the system's SQLite library); make it before
// the first connection and end it after the last one is closed.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace testkit {

class PowerCutFiles {
public:
    PowerCutFiles();
    ~PowerCutFiles();
    PowerCutFiles(const PowerCutFiles &) = delete;
    PowerCutFiles &operator=(const PowerCutFiles &) = delete;

    // Writes the files that lie directly in folder into the folder into, under their names, as
    // the disk would hold them after a power cut now; false when one cannot be written.
    bool WriteImage(const std::string &folder, const std::string &into) const;

    // The file layer's own calls.
    void Synced(const std::string &path, std::string bytes);
    void Deleted(const std::string &path, bool folderSynced);

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_durable;  // m_lock; by full path
};

} // namespace testkit
