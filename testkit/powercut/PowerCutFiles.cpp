/*
 * Lays a VFS named "powercut" over SQLite's default one and remembers, in memory, what each named
 * file held when it was last synced. Calls are handed on to the real layer, so databases work as
 * usual; a successful sync or delete is also reported to the one live PowerCutFiles object through
 * a global pointer. Writing an image puts the remembered contents into another folder, which then
 * looks like the disk after a power cut at that moment, without the writes that were never synced.
 * The object must exist before the databases are opened and outlive their connections.
 */
#include "PowerCutFiles.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

namespace testkit {

namespace {

PowerCutFiles *g_files = nullptr;  // the one while it lives
sqlite3_vfs *g_real = nullptr;     // the layer it stands over

// A file of this layer: the real file follows it in the same block.
struct File {
    // Has to stay the first member: SQLite passes sqlite3_file pointers around, and the functions
    // here cast them back to File.
    sqlite3_file base;
    sqlite3_file *real;
    char *path;  // null for a file without a name (SQLite's temporary files)
};
// Rounds up to a multiple of 16 to keep the real file aligned within the block. With 8-byte
// pointers File takes 24 bytes, and (24 + 15) / 16 * 16 gives 32.
constexpr size_t kRealAt = (sizeof(File) + 15) / 16 * 16;

sqlite3_file *real(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

int fileClose(sqlite3_file *f)
{
    File *p = reinterpret_cast<File *>(f);
    const int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
    // Only the name was allocated by this layer; the block with both file records belongs to
    // SQLite.
    delete[] p->path;
    p->path = nullptr;
    return rc;
}
int fileRead(sqlite3_file *f, void *b, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), b, n, at); }
int fileWrite(sqlite3_file *f, const void *b, int n, sqlite3_int64 at)
{
    return real(f)->pMethods->xWrite(real(f), b, n, at);
}
int fileTruncate(sqlite3_file *f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int fileSync(sqlite3_file *f, int flags)
{
    File *p = reinterpret_cast<File *>(f);
    // The real sync comes first, so a failed one leaves the copy of the previous sync in place,
    // just as nothing new is promised to be on the disk.
    const int rc = p->real->pMethods->xSync(p->real, flags);
    if (rc != SQLITE_OK || !p->path)
        return rc;
    // What the disk holds now: the whole file as it is.
    sqlite3_int64 size = 0;
    // If the size or the bytes cannot be read back, the older copy stays and SQLite still gets the
    // result of the sync itself.
    if (p->real->pMethods->xFileSize(p->real, &size) != SQLITE_OK)
        return rc;
    std::string bytes(size_t(size), '\0');
    if (size > 0 && p->real->pMethods->xRead(p->real, &bytes[0], int(size), 0) != SQLITE_OK)
        return rc;
    g_files->Synced(p->path, std::move(bytes));
    return rc;
}
int fileSize(sqlite3_file *f, sqlite3_int64 *size) { return real(f)->pMethods->xFileSize(real(f), size); }
int fileLock(sqlite3_file *f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int fileUnlock(sqlite3_file *f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int fileCheckLock(sqlite3_file *f, int *out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int fileControl(sqlite3_file *f, int op, void *arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int fileSectorSize(sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); }
int fileDeviceChars(sqlite3_file *f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
// The shared memory of WAL mode passes through unrecorded, so it never reaches an image; SQLite
// rebuilds that index from the log.
int fileShmMap(sqlite3_file *f, int page, int size, int extend, void volatile **out)
{
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int fileShmLock(sqlite3_file *f, int offset, int n, int flags)
{
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); }
int fileShmUnmap(sqlite3_file *f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int fileFetch(sqlite3_file *f, sqlite3_int64 at, int n, void **out)
{
    return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int fileUnfetch(sqlite3_file *f, sqlite3_int64 at, void *p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

// Version 3 tells SQLite that the shared memory and fetch entries may be called. They are
// forwarded unchecked, so the real file's methods have to offer them too.
const sqlite3_io_methods kMethods = {3,
                                     fileClose,
                                     fileRead,
                                     fileWrite,
                                     fileTruncate,
                                     fileSync,
                                     fileSize,
                                     fileLock,
                                     fileUnlock,
                                     fileCheckLock,
                                     fileControl,
                                     fileSectorSize,
                                     fileDeviceChars,
                                     fileShmMap,
                                     fileShmLock,
                                     fileShmBarrier,
                                     fileShmUnmap,
                                     fileFetch,
                                     fileUnfetch};

int vfsOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags)
{
    File *p = reinterpret_cast<File *>(f);
    // SQLite calls xClose only on a file whose pMethods is set, so it stays null until the real
    // open has succeeded and the name is stored.
    p->base.pMethods = nullptr;
    p->path = nullptr;
    p->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(f) + kRealAt);
    p->real->pMethods = nullptr;
    // The name goes on as the same pointer, not a copy, because SQLite keeps a database's URI
    // parameters in the memory around it.
    const int rc = g_real->xOpen(g_real, name, p->real, flags, outFlags);
    if (rc != SQLITE_OK)
        return rc;
    if (name) {
        p->path = new char[std::strlen(name) + 1];
        std::strcpy(p->path, name);
    }
    p->base.pMethods = &kMethods;
    return rc;
}
int vfsDelete(sqlite3_vfs *, const char *name, int syncFolder)
{
    const int rc = g_real->xDelete(g_real, name, syncFolder);
    if (rc == SQLITE_OK)
        g_files->Deleted(name, syncFolder != 0);
    return rc;
}
// From here on the real layer gets g_real, not this layer's own record, since its functions may
// read their private data from the object they are given.
int vfsAccess(sqlite3_vfs *, const char *name, int flags, int *out) { return g_real->xAccess(g_real, name, flags, out); }
int vfsFullPathname(sqlite3_vfs *, const char *name, int n, char *out)
{
    return g_real->xFullPathname(g_real, name, n, out);
}
void *vfsDlOpen(sqlite3_vfs *, const char *name) { return g_real->xDlOpen(g_real, name); }
void vfsDlError(sqlite3_vfs *, int n, char *out) { g_real->xDlError(g_real, n, out); }
void (*vfsDlSym(sqlite3_vfs *, void *h, const char *sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void vfsDlClose(sqlite3_vfs *, void *h) { g_real->xDlClose(g_real, h); }
int vfsRandomness(sqlite3_vfs *, int n, char *out) { return g_real->xRandomness(g_real, n, out); }
int vfsSleep(sqlite3_vfs *, int us) { return g_real->xSleep(g_real, us); }
int vfsCurrentTime(sqlite3_vfs *, double *out) { return g_real->xCurrentTime(g_real, out); }
int vfsLastError(sqlite3_vfs *, int n, char *out) { return g_real->xGetLastError(g_real, n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out) { return g_real->xCurrentTimeInt64(g_real, out); }

// Version 2 covers the entries up to xCurrentTimeInt64; the three nulls after it belong to version
// 3. The two zeros for file size and path length are filled in by the constructor.
sqlite3_vfs g_vfs = {2,       0,           0,          nullptr,         "powercut", nullptr,     vfsOpen,
                     vfsDelete, vfsAccess, vfsFullPathname, vfsDlOpen, vfsDlError, vfsDlSym,    vfsDlClose,
                     vfsRandomness, vfsSleep, vfsCurrentTime, vfsLastError, vfsCurrentTimeInt64, nullptr, nullptr,
                     nullptr};

// Gives the bare file name when path lies directly in folder, else an empty string: with folder
// "/a", "/a/x.db" gives "x.db" and "/a/b/x.db" gives nothing. The comparison is textual, so folder
// must be spelled as in the paths SQLite opened.
std::string nameIn(const std::string &path, const std::string &folder)
{
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.find('/', prefix.size()) != std::string::npos)
        return std::string();
    return path.substr(prefix.size());
}

} // namespace

PowerCutFiles::PowerCutFiles()
{
    sqlite3_initialize();
    // The default has to be looked up before this layer is registered; afterwards the lookup would
    // return this layer, and its calls would forward to themselves without end.
    g_real = sqlite3_vfs_find(nullptr);
    // SQLite allocates this many bytes per open file, so it must cover this layer's record and the
    // real one behind it.
    g_vfs.szOsFile = int(kRealAt) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_files = this;
    // The 1 makes this layer the default, so connections that name no VFS go through it.
    sqlite3_vfs_register(&g_vfs, 1);
}

PowerCutFiles::~PowerCutFiles()
{
    // Connections opened through the layer must be closed by now: a later sync would reach for
    // g_files, which is null after this.
    sqlite3_vfs_unregister(&g_vfs);
    sqlite3_vfs_register(g_real, 1);
    g_files = nullptr;
}

void PowerCutFiles::Synced(const std::string &path, std::string bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Replaces the whole earlier copy. If 100 bytes were synced and 50 more written since, the
    // image still gets the 100.
    m_durable[path] = std::move(bytes);
}

void PowerCutFiles::Deleted(const std::string &path, bool folderSynced)
{
    if (!folderSynced)
        return;  // its name may come back after a power cut, with what it held when last synced
    std::lock_guard<std::mutex> lock(m_lock);
    m_durable.erase(path);
}

// The folder into must already exist. The first file that cannot be written ends the call with
// false, and those written before it stay there.
bool PowerCutFiles::WriteImage(const std::string &folder, const std::string &into) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto &[path, bytes] : m_durable) {
        const std::string name = nameIn(path, folder);
        if (name.empty())
            continue;
        FILE *out = std::fopen((into + "/" + name).c_str(), "wb");
        if (!out)
            return false;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        // Buffered bytes may fail to reach the file only at fclose, so its result counts too; it
        // is called first so that a short write still closes the file.
        if (std::fclose(out) != 0 || !written)
            return false;
    }
    return true;
}

} // namespace testkit
