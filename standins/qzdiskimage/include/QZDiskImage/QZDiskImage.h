// Recorder disk files over image files: "/mnt/<rest>" is the file "<root>/<rest>", holding the
// bytes the recorder disk keeps for that recording. Read only. A read after the image has gone
// (removed, or an I/O error of its medium) fails as a disk that is no longer there does.
#ifndef QZDISKIMAGE_QZDISKIMAGE_H
#define QZDISKIMAGE_QZDISKIMAGE_H

#include "Common/RecorderDiskFiles.h"

#include <mutex>
#include <set>
#include <string>

namespace QZDiskImage {

class CImageDiskFiles : public Vidrel::IRecorderDiskFiles
{
public:
    explicit CImageDiskFiles(const std::string& root);
    ~CImageDiskFiles() override;
    CImageDiskFiles(const CImageDiskFiles&) = delete;
    CImageDiskFiles& operator=(const CImageDiskFiles&) = delete;

    void* qz_fopen(const char* path, const char* mode) override;
    int qz_fclose(void* file) override;
    size_t qz_fread(void* buffer, size_t size, size_t count, void* file) override;
    int qz_fseek(void* file, int32_t offset, int origin) override;
    int64_t qz_ftell(void* file) override;
    int32_t qz_ftell32(void* file) override;

    // The image a recorder disk path stands for; empty when the path leaves the root or is no
    // recorder disk path.
    std::string imagePath(const char* path) const;

    struct Handle;

private:
    Handle* live(void* file);

    std::string m_root;
    std::mutex m_lock;
    std::set<Handle*> m_handles;
};

} // namespace QZDiskImage

#endif
