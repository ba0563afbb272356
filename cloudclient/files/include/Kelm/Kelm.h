/*
 * Declares what a program uses to reach the store: it gives CKelmFileSystem a Config, gets CBucket
 * and CFile handles back from it, and passes in list objects that the listing calls fill. Methods
 * report failure through their return value, and getLastError() then gives the reason, which has
 * to be read on the same thread because each thread has its own slot. Calls that return a handle
 * have no separate result, so callers test the handle with isValid(). The internal classes are
 * named but not defined here, which lets them change without callers being rebuilt.
 */
#ifndef ORVEX_KELM_KELM_H
#define ORVEX_KELM_KELM_H

// Public interface of the cloud storage client (libstowen.so). Every class holds exactly one
// pointer, so its size across the library boundary never changes and callers may allocate it.

#include "Kelm/KelmRecords.h"

#include <string>
#include <vector>

#if defined(__GNUC__)
// Marks a class as exported, so its symbols stay reachable for programs even when the library is
// built with hidden visibility as the default.
#define KELM_API __attribute__((visibility("default")))
#else
#define KELM_API
#endif

namespace Orvex {
namespace Kelm {

// Pointers to these types are all the handles need, so a declaration is enough. Code that looks
// inside them must include their own headers.
class CKelmFileSystemInternal;
class CBucketInternal;
class CFileInternal;
class CFile;
class CKelmFileSystem;

// The calling thread's last error (0 when none was set on that thread).
int getLastError();
// Text of an error code; "" (never null) for a code outside the table.
const char* getErrorMsg(int code);

// The catalog login refuses a null or empty host, user or password with kelmErrParameter, before
// any connection is tried.
struct Config {
  const char* host;
  // Higher bits are dropped by a mask and not rejected: 65616 is 65536 + 80 and so connects to
  // port 80.
  int port; // low 16 bits
  const char* user;
  const char* password;
};

// Not every object takes every option. CBigFile accepts KelmOptionSync alone, wants at least 4
// bytes for it, and stores any number other than 0 or 1 as 0; other ids end in kelmErrUnsupported.
enum KelmOption : uint32_t {
  KelmOptionConcurrentLimit = 0,
  KelmOptionBufferSize = 1,
  KelmOptionTimeout = 2,
  KelmOptionLogPath = 3,
  KelmOptionLogLevel = 4,
  KelmOptionSync = 5,
};

enum FileMode : uint32_t { FileModeRead = 1, FileModeWrite = 2 };

// CBigFile::seek refuses values above FileLocationEnd and hands the number itself on to the
// collection, so these values must not be renumbered.
enum FileLocation : uint32_t { FileLocationBegin = 0, FileLocationCurrent = 1, FileLocationEnd = 2 };

// The number is sent to the catalog server as one byte, so the values are part of the protocol.
// The unsigned base type turns a cast -1 into 4294967295, which the range test in
// CCatalogClient::setPrivilege then catches.
enum AccessPrivilege : uint32_t { AccessPrivilegeNone = 0, AccessPrivilegeRead = 1, AccessPrivilegeReadWrite = 2 };

class KELM_API IKelmListener {
public:
  IKelmListener() {}
  IKelmListener(const IKelmListener&) {}
  IKelmListener& operator=(const IKelmListener&) { return *this; }
  virtual ~IKelmListener() {}
  // state: 0 not connected, 1 connected, 2 connection lost.
  virtual void onStateChanged(CKelmFileSystem* fileSystem, int state) = 0;
};

class KELM_API IFileListener {
public:
  IFileListener() {}
  IFileListener(const IFileListener&) {}
  IFileListener& operator=(const IFileListener&) { return *this; }
  virtual ~IFileListener() {}
  virtual void onFileStateChanged(CFile* file, int state) = 0;
};

class KELM_API CNameList {
public:
  CNameList();
  CNameList(const CNameList& other);
  CNameList& operator=(const CNameList& other);
  ~CNameList();
  int size() const;
  const char* getName(int index) const;
  // Standard library types cross the library boundary here, so the caller and the library must be
  // built with a compatible C++ standard library.
  void addName(const std::string& name);
  void clear();

private:
  std::vector<std::string>* m_names;
};

class KELM_API CFileList {
public:
  CFileList();
  CFileList(const CFileList& other);
  CFileList& operator=(const CFileList& other);
  ~CFileList();
  int size() const;
  const char* getName(int index) const;
  unsigned long long getFileSize(int index) const;
  unsigned int getCTime(int index) const;
  unsigned int getMTime(int index) const;
  void addFile(const std::string& name, unsigned long long fileSize, unsigned int cTime, unsigned int mTime);
  void clear();

  // Declared but not defined, which keeps the record's layout out of the public interface. The
  // private member can still be declared, as a pointer to a vector does not need the complete
  // element type.
  struct Entry;

private:
  std::vector<Entry>* m_files;
};

class KELM_API CToken {
public:
  CToken();
  CToken(const CToken& other);
  CToken& operator=(const CToken& other);
  ~CToken();
  void setBeginBucketName(const std::string& name);
  void setBeginBucketIndex(unsigned int index);
  std::string beginBucketName() const;
  unsigned int beginBucketIndex() const;

  struct Data;

private:
  Data* m_data;
};

class KELM_API CRedundanceCaps {
public:
  CRedundanceCaps();
  CRedundanceCaps(const CRedundanceCaps& other);
  CRedundanceCaps& operator=(const CRedundanceCaps& other);
  ~CRedundanceCaps();
  int size() const;
  unsigned short getDataNum(int index) const;
  unsigned short getParityNum(int index) const;
  bool setMap(std::vector<unsigned int> layouts);

private:
  std::vector<unsigned int>* m_layouts;
};

// Shared handle of a bucket; valid while a copy is held.
class KELM_API CBucket {
public:
  CBucket();
  explicit CBucket(CBucketInternal* bucket);
  CBucket(const CBucket& other);
  CBucket& operator=(const CBucket& other);
  ~CBucket();

  bool isValid() const;
  bool getName(char* buffer, unsigned size) const;
  bool setCapacity(unsigned long long capacity);
  bool getCapacity(unsigned long long& capacity, unsigned long long& usedCapacity);
  bool setPrivilege(AccessPrivilege privilege);
  bool getPrivilege(AccessPrivilege& privilege);
  bool list(const char* begin, const char* end, unsigned count, CNameList& names);
  bool list(const char* begin, const char* end, unsigned count, CFileList& files);
  bool list(const char* dir, const char* delimiter, const char* begin, unsigned count, CFileList& files);

private:
  // CBucketInternal starts with a count of 1 and leaves counting to the handles, so constructing,
  // copying, assigning and destroying a CBucket must keep that count in step.
  CBucketInternal* m_internal;
};

// Shared handle of an open file; valid while a copy is held. close() empties this handle.
class KELM_API CFile {
public:
  CFile();
  explicit CFile(CFileInternal* file);
  CFile(const CFile& other);
  CFile& operator=(const CFile& other);
  ~CFile();

  bool isValid() const;
  bool setListener(IFileListener* listener);
  bool setOption(KelmOption id, const void* value, unsigned size);
  bool getOption(KelmOption id, void* value, unsigned size);
  int write(const char* buffer, unsigned length);
  int read(char* buffer, unsigned length);
  bool seek(long long offset, FileLocation whence);
  long long tell();
  bool close();
  bool stat(FileStat& status);
  bool getFileName(char* buffer, unsigned size);

private:
  CFileInternal* m_internal;
};

class KELM_API CKelmFileSystem {
public:
  CKelmFileSystem();
  ~CKelmFileSystem();
  // Copying is deleted, unlike for the handles above: there is no second object that could share
  // or release m_internal.
  CKelmFileSystem(const CKelmFileSystem&) = delete;
  CKelmFileSystem& operator=(const CKelmFileSystem&) = delete;

  bool initialize(const Config& config);
  bool close();
  bool setListener(IKelmListener* listener);
  bool setOption(KelmOption id, const void* value, unsigned size);
  bool getOption(KelmOption id, void* value, unsigned size);
  bool getSystemInfo(SystemInfo& info);
  bool getRedundanceCaps(CRedundanceCaps& caps);
  CBucket createBucket(const char* name);
  bool removeBucket(const char* name);
  CBucket getBucket(const char* name);
  bool listBucket(CToken& token, unsigned count, CNameList& names);
  CFile create(const char* path, unsigned short dataNum, unsigned short parityNum, bool bigFile);
  CFile open(const char* path, FileMode mode);
  bool remove(const char* path);
  bool rename(const char* oldPath, const char* newPath);

private:
  CKelmFileSystemInternal* m_internal;
};

} // namespace Kelm
} // namespace Orvex

#endif
