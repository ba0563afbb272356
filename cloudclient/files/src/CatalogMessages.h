#ifndef ORVEX_KELM_CATALOG_MESSAGES_H
#define ORVEX_KELM_CATALOG_MESSAGES_H

#include "Protocol/Message.h"
#include "Protocol/Records.h"

#include <string>
#include <vector>

namespace Orvex {
namespace Kelm {

enum CatalogCommand : uint16_t {
  csCreateFile = 21001,
  csCloseFile = 21003,
  csDeleteFile = 21004,
  csRenameFile = 21005,
  csOpenFile = 21006,
  csUpdateFile = 21008,
  csLoginCatalogService = 21010,
  csGetFileInfo = 21011,
  csCreateBucket = 21012,
  csRemoveBucket = 21013,
  csFindBucket = 21014,
  csListBucket = 21015,
  csListFileRange = 21016,
  csHeartBeat = 21018,
  csListFilePrefix = 21019,
  csSetBucketCapacity = 21020,
  csSetBucketPrivilege = 21021,
  csGetBucketInfo = 21022,
};

// Registers the creators of the 18 catalog responses with the message factory.
void registerCatalogResponses();

// Writes a dump text to the client's debug log.
void logCatalogText(const std::string& text);

// Overwrites a credential before its memory goes back to the heap.
void wipeSecret(std::string& secret);

namespace CatalogCodec {

struct SizeVisitor {
  uint64_t n = 0;
  void operator()(const uint8_t&) { n += 1; }
  void operator()(const uint32_t&) { n += 4; }
  void operator()(const uint64_t&) { n += 8; }
  void operator()(const int64_t&) { n += 8; }
  void operator()(const std::string& v) { n += CSerializer::stringSize(v); }
  void operator()(const std::vector<std::string>& v) {
    n += 4;
    for (const std::string& s : v) {
      n += CSerializer::stringSize(s);
    }
  }
  void operator()(const std::vector<FileEntry>& v) { n += listSize(v); }
  template <class T>
  void optional(const T& v) {
    (*this)(v);
  }
};

struct WriteVisitor {
  explicit WriteVisitor(CSerializer& s) : s(s) {}
  CSerializer& s;
  bool ok = true;
  void operator()(const uint8_t& v) { ok = ok && s.writeU8(v) == 0; }
  void operator()(const uint32_t& v) { ok = ok && s.writeU32(v) == 0; }
  void operator()(const uint64_t& v) { ok = ok && s.writeU64(v) == 0; }
  void operator()(const int64_t& v) { ok = ok && s.writeU64(uint64_t(v)) == 0; }
  void operator()(const std::string& v) { ok = ok && s.writeString(v) == 0; }
  void operator()(const std::vector<std::string>& v) {
    ok = ok && v.size() <= 0xFFFFFFFFu && s.writeU32(uint32_t(v.size())) == 0;
    for (size_t i = 0; ok && i < v.size(); ++i) {
      ok = s.writeString(v[i]) == 0;
    }
  }
  void operator()(const std::vector<FileEntry>& v) { ok = ok && encodeList(s, v); }
  template <class T>
  void optional(const T& v) {
    (*this)(v);
  }
};

// Reads fields in order; after the first failure nothing more is read.
struct ReadVisitor {
  explicit ReadVisitor(CSerializer& s) : s(s) {}
  CSerializer& s;
  bool ok = true;
  void operator()(uint8_t& v) { ok = ok && s.readU8(v) == 0; }
  void operator()(uint32_t& v) { ok = ok && s.readU32(v) == 0; }
  void operator()(uint64_t& v) { ok = ok && s.readU64(v) == 0; }
  void operator()(int64_t& v) { ok = ok && s.readI64(v) == 0; }
  void operator()(std::string& v) { ok = ok && s.readString(v) == 0; }
  void operator()(std::vector<std::string>& v) {
    int32_t count = 0;
    ok = ok && s.readI32(count) == 0;
    for (int32_t i = 0; ok && i < count; ++i) {
      std::string name;
      ok = s.readString(name) == 0;
      if (ok) {
        v.push_back(std::move(name));
      }
    }
  }
  void operator()(std::vector<FileEntry>& v) { ok = ok && decodeList(s, v); }
  // A trailing field that older peers leave out: read only when the body goes on.
  template <class T>
  void optional(T& v) {
    if (ok && !s.isReadEnd()) {
      (*this)(v);
    }
  }
};

// "#0, Name: type:%u, cmd:%u seq:%u bodyLength:%u " that starts every single-line dump.
std::string lineHead(const CMessage& m);

} // namespace CatalogCodec

// Requests: the fields are listed once in visit(), in wire order.
template <class D>
class CCatalogRequest : public CMessage {
public:
  CCatalogRequest(uint16_t cmd, uint32_t seq) : CMessage(pktRequest, cmd, seq) {}

protected:
  D& self() const { return *const_cast<D*>(static_cast<const D*>(this)); }
  uint64_t bodySize() const override {
    CatalogCodec::SizeVisitor v;
    self().visit(v);
    return v.n;
  }
  bool encodeFields(CSerializer& s) const override {
    CatalogCodec::WriteVisitor v(s);
    self().visit(v);
    return v.ok;
  }
  bool decodeFields(CSerializer& s) override {
    CatalogCodec::ReadVisitor v(s);
    self().visit(v);
    return v.ok;
  }
};

// Responses: the head (error flag, error type) is read first whatever follows; then visit().
template <class D>
class CCatalogResponse : public CResponseMessage {
public:
  explicit CCatalogResponse(uint16_t cmd) : CResponseMessage(cmd) { setSeq(1); }
  int32_t getErrorType() const { return m_errorCode; }

protected:
  D& self() const { return *const_cast<D*>(static_cast<const D*>(this)); }
  uint64_t restSize() const override {
    CatalogCodec::SizeVisitor v;
    self().visit(v);
    return v.n;
  }
  bool encodeRest(CSerializer& s) const override {
    CatalogCodec::WriteVisitor v(s);
    self().visit(v);
    return v.ok;
  }
  bool decodeRest(CSerializer& s) override {
    CatalogCodec::ReadVisitor v(s);
    self().visit(v);
    return v.ok;
  }
  // "is error:-1,error type:%d" when the flag is 0xFF; true when printed.
  bool printFailure(std::string& out) const {
    if (m_failed != 0xFF) {
      return false;
    }
    printError(out);
    return true;
  }
  // "#0, Name: type:%u, cmd:%u seq:%u bodyLength:%u %s\n" with the error text when the flag is set.
  std::string singleLine() const {
    std::string error;
    if (m_failed != 0) {
      appendFormat(error, "is error:%d error type:%d", int(int8_t(m_failed)), m_errorCode);
    }
    return CatalogCodec::lineHead(*this) + error + "\n";
  }
};

#define KELM_CATALOG_CLASS(Name)                                                                           \
public:                                                                                                    \
  const char* className() const override { return #Name; }                                              \
  static PacketPtr create();

// ---- connection ----

class CFc2csLoginCatalogServiceMessage : public CCatalogRequest<CFc2csLoginCatalogServiceMessage> {
  KELM_CATALOG_CLASS(CFc2csLoginCatalogServiceMessage)
  template <class V>
  void visit(V& v) {
    v(m_username);
    v(m_password);
  }
  explicit CFc2csLoginCatalogServiceMessage(uint32_t seq);
  ~CFc2csLoginCatalogServiceMessage() override;
  void setUserName(const std::string& v) { m_username = v; }
  void setPassword(const std::string& v) { m_password = v; }
  const std::string& getUserName() const { return m_username; }
  const std::string& getPassword() const { return m_password; }

protected:
  bool commaAfterType() const override { return false; }
  void printFields(std::string& out) const override;

private:
  std::string m_username;
  std::string m_password;
};

class CResFc2csLoginCatalogServiceMessage : public CCatalogResponse<CResFc2csLoginCatalogServiceMessage> {
  KELM_CATALOG_CLASS(CResFc2csLoginCatalogServiceMessage)
  template <class V>
  void visit(V& v) {
    v(m_encryptType);
    v(m_realm);
    v(m_random);
    v(m_token);
    v(m_addr);
    v(m_port);
    v.optional(m_userId); // older servers end the body after the port
  }
  CResFc2csLoginCatalogServiceMessage();
  ~CResFc2csLoginCatalogServiceMessage() override;
  std::string getEncryptType() const { return m_encryptType; }
  std::string getRealm() const { return m_realm; }
  std::string getRandom() const { return m_random; }
  std::string getToken() const { return m_token; }
  std::string getAddr() const { return m_addr; }
  uint32_t getPort() const { return m_port; }
  uint32_t getUserId() const { return m_userId; }
  void setEncryptType(const std::string& v) { m_encryptType = v; }
  void setRealm(const std::string& v) { m_realm = v; }
  void setRandom(const std::string& v) { m_random = v; }
  void setToken(const std::string& v) { m_token = v; }
  void setAddr(const std::string& v) { m_addr = v; }
  void setPort(uint32_t v) { m_port = v; }
  void setUserId(uint32_t v) { m_userId = v; }

protected:
  bool commaAfterType() const override { return false; }
  void printFields(std::string& out) const override;

private:
  std::string m_encryptType;
  std::string m_realm;
  std::string m_random;
  std::string m_token;
  std::string m_addr;
  uint32_t m_port = 0;
  uint32_t m_userId = 0;
};

class CFc2csHeartBeatMessage : public CEmptyMessage {
public:
  const char* className() const override { return "CFc2csHeartBeatMessage"; }
  static PacketPtr create();
  explicit CFc2csHeartBeatMessage(uint32_t seq) : CEmptyMessage(pktRequest, csHeartBeat, seq) {}
};

class CResFc2csHeartBeatMessage : public CEmptyMessage {
public:
  const char* className() const override { return "CResFc2csHeartBeatMessage"; }
  static PacketPtr create();
  CResFc2csHeartBeatMessage() : CEmptyMessage(pktResponse, csHeartBeat, 1) {}
};

// ---- buckets ----

// Requests that carry the bucket name alone.
template <class D>
class CBucketNameRequest : public CCatalogRequest<D> {
public:
  CBucketNameRequest(uint16_t cmd, uint32_t seq) : CCatalogRequest<D>(cmd, seq) {}
  void setBucketName(const std::string& v) { m_bucket = v; }
  const std::string& getBucketName() const { return m_bucket; }
  template <class V>
  void visit(V& v) {
    v(m_bucket);
  }

protected:
  void printFields(std::string& out) const override { appendFormat(out, "bucket:%s\n", m_bucket.c_str()); }
  std::string m_bucket;
};

#define KELM_BUCKET_NAME_REQUEST(Name, Cmd)                                                                \
  class Name : public CBucketNameRequest<Name> {                                                           \
  public:                                                                                                  \
    const char* className() const override { return #Name; }                                            \
    static PacketPtr create();                                                                             \
    explicit Name(uint32_t seq) : CBucketNameRequest<Name>(Cmd, seq) { initLength(); }                     \
  };

class CFc2csCreateBucketMessage : public CCatalogRequest<CFc2csCreateBucketMessage> {
  KELM_CATALOG_CLASS(CFc2csCreateBucketMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_bucketId);
  }
  explicit CFc2csCreateBucketMessage(uint32_t seq);
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  const std::string& getBucketName() const { return m_bucket; }
  uint64_t getBucketId() const { return m_bucketId; }

protected:
  void printFields(std::string& out) const override;

private:
  std::string m_bucket;
  uint64_t m_bucketId = 0;
};

KELM_BUCKET_NAME_REQUEST(CFc2csRemoveBucketMessage, csRemoveBucket)
KELM_BUCKET_NAME_REQUEST(CFc2csFindBucketMessage, csFindBucket)

class CFc2csGetBucketInfoMessage : public CBucketNameRequest<CFc2csGetBucketInfoMessage> {
  KELM_CATALOG_CLASS(CFc2csGetBucketInfoMessage)
  explicit CFc2csGetBucketInfoMessage(uint32_t seq);
  void print() override;
};

class CFc2csListBucketMessage : public CCatalogRequest<CFc2csListBucketMessage> {
  KELM_CATALOG_CLASS(CFc2csListBucketMessage)
  template <class V>
  void visit(V& v) {
    v(m_pageIndex);
    v(m_pageSize);
  }
  explicit CFc2csListBucketMessage(uint32_t seq);
  void setPageIndex(uint32_t v) { m_pageIndex = v; }
  void setPageSize(uint32_t v) { m_pageSize = v; }
  uint32_t getPageIndex() const { return m_pageIndex; }
  uint32_t getPageSize() const { return m_pageSize; }

protected:
  void printFields(std::string& out) const override;

private:
  uint32_t m_pageIndex = 0;
  uint32_t m_pageSize = 0;
};

class CFc2csSetBucketCapacityMessage : public CCatalogRequest<CFc2csSetBucketCapacityMessage> {
  KELM_CATALOG_CLASS(CFc2csSetBucketCapacityMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_capacity);
  }
  explicit CFc2csSetBucketCapacityMessage(uint32_t seq);
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setCapacity(uint64_t v) { m_capacity = v; }
  const std::string& getBucketName() const { return m_bucket; }
  uint64_t getCapacity() const { return m_capacity; }
  void print() override;

private:
  std::string m_bucket;
  uint64_t m_capacity = 0;
};

class CFc2csSetBucketPrivilegeMessage : public CCatalogRequest<CFc2csSetBucketPrivilegeMessage> {
  KELM_CATALOG_CLASS(CFc2csSetBucketPrivilegeMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_privilege);
  }
  explicit CFc2csSetBucketPrivilegeMessage(uint32_t seq);
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setPrivilege(uint8_t v) { m_privilege = v; }
  const std::string& getBucketName() const { return m_bucket; }
  uint8_t getPrivilege() const { return m_privilege; }
  void print() override;

private:
  std::string m_bucket;
  uint8_t m_privilege = 0;
};

// Responses of the head alone; the error line is printed when the flag is 0xFF.
template <class D>
class CHeadOnlyResponse : public CCatalogResponse<D> {
public:
  explicit CHeadOnlyResponse(uint16_t cmd) : CCatalogResponse<D>(cmd) {}
  template <class V>
  void visit(V&) {}

protected:
  void printFields(std::string& out) const override { this->printFailure(out); }
};

#define KELM_HEAD_ONLY_RESPONSE(Name, Cmd)                                                                 \
  class Name : public CHeadOnlyResponse<Name> {                                                            \
  public:                                                                                                  \
    const char* className() const override { return #Name; }                                            \
    static PacketPtr create();                                                                             \
    Name() : CHeadOnlyResponse<Name>(Cmd) { initLength(); }                                                \
  };

KELM_HEAD_ONLY_RESPONSE(CResFc2csCreateBucketMessage, csCreateBucket)
KELM_HEAD_ONLY_RESPONSE(CResFc2csRemoveBucketMessage, csRemoveBucket)

class CResFc2csFindBucketMessage : public CCatalogResponse<CResFc2csFindBucketMessage> {
  KELM_CATALOG_CLASS(CResFc2csFindBucketMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucketId);
  }
  CResFc2csFindBucketMessage();
  uint64_t getBucketId() const { return m_bucketId; }
  void setBucketId(uint64_t v) { m_bucketId = v; }

protected:
  void printFields(std::string& out) const override { printFailure(out); }

private:
  uint64_t m_bucketId = 0;
};

class CResFc2csListBucketMessage : public CCatalogResponse<CResFc2csListBucketMessage> {
  KELM_CATALOG_CLASS(CResFc2csListBucketMessage)
  template <class V>
  void visit(V& v) {
    v(m_names);
  }
  CResFc2csListBucketMessage();
  void getBucketNameList(std::vector<std::string>& out) const { out = m_names; }
  void setBucketNameList(const std::vector<std::string>& v) { m_names = v; }

protected:
  void printFields(std::string& out) const override;

private:
  std::vector<std::string> m_names;
};

// Single-line dumps: "#0, Name: type:%u, cmd:%u seq:%u bodyLength:%u <error>".
template <class D>
class CSingleLineResponse : public CCatalogResponse<D> {
public:
  explicit CSingleLineResponse(uint16_t cmd) : CCatalogResponse<D>(cmd) {}
  template <class V>
  void visit(V&) {}
  void print() override { logCatalogText(this->singleLine()); }
};

#define KELM_SINGLE_LINE_RESPONSE(Name, Cmd)                                                               \
  class Name : public CSingleLineResponse<Name> {                                                          \
  public:                                                                                                  \
    const char* className() const override { return #Name; }                                            \
    static PacketPtr create();                                                                             \
    Name() : CSingleLineResponse<Name>(Cmd) { initLength(); }                                              \
  };

KELM_SINGLE_LINE_RESPONSE(CResFc2csSetBucketCapacityMessage, csSetBucketCapacity)
KELM_SINGLE_LINE_RESPONSE(CResFc2csSetBucketPrivilegeMessage, csSetBucketPrivilege)

class CResFc2csGetBucketInfoMessage : public CCatalogResponse<CResFc2csGetBucketInfoMessage> {
  KELM_CATALOG_CLASS(CResFc2csGetBucketInfoMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_bucketId);
    v(m_capacity);
    v(m_usedCapacity);
    v(m_ownerId);
    v(m_privilege);
  }
  CResFc2csGetBucketInfoMessage();
  void print() override;
  std::string getBucketName() const { return m_bucket; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint64_t getCapacity() const { return m_capacity; }
  uint64_t getUsedCapacity() const { return m_usedCapacity; }
  uint32_t getOwnerId() const { return m_ownerId; }
  uint8_t getPrivilege() const { return m_privilege; }
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setCapacity(uint64_t v) { m_capacity = v; }
  void setUsedCapacity(uint64_t v) { m_usedCapacity = v; }
  void setOwnerId(uint32_t v) { m_ownerId = v; }
  void setPrivilege(uint8_t v) { m_privilege = v; }

private:
  std::string m_bucket;
  uint64_t m_bucketId = 0;
  uint64_t m_capacity = 0;
  uint64_t m_usedCapacity = 0;
  uint32_t m_ownerId = 0;
  uint8_t m_privilege = 0;
};

// ---- files ----

// Requests of bucket and file name.
template <class D>
class CBucketFileRequest : public CCatalogRequest<D> {
public:
  CBucketFileRequest(uint16_t cmd, uint32_t seq) : CCatalogRequest<D>(cmd, seq) {}
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setFileName(const std::string& v) { m_file = v; }
  const std::string& getBucketName() const { return m_bucket; }
  const std::string& getFileName() const { return m_file; }
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_file);
  }

protected:
  void printFields(std::string& out) const override {
    appendFormat(out, "bucket:%s file:%s\n", m_bucket.c_str(), m_file.c_str());
  }
  std::string m_bucket;
  std::string m_file;
};

#define KELM_BUCKET_FILE_REQUEST(Name, Cmd)                                                                \
  class Name : public CBucketFileRequest<Name> {                                                           \
  public:                                                                                                  \
    const char* className() const override { return #Name; }                                            \
    static PacketPtr create();                                                                             \
    explicit Name(uint32_t seq) : CBucketFileRequest<Name>(Cmd, seq) { initLength(); }                     \
  };

KELM_BUCKET_FILE_REQUEST(CFc2csDeleteFileMessage, csDeleteFile)
KELM_BUCKET_FILE_REQUEST(CFc2csOpenFileMessage, csOpenFile)
KELM_BUCKET_FILE_REQUEST(CFc2csGetFileInfoMessage, csGetFileInfo)

// CreateFile and CloseFile share one layout; CloseFile carries the final length where CreateFile
// carries the offset.
template <class D>
class CFileEntryRequest : public CCatalogRequest<D> {
public:
  CFileEntryRequest(uint16_t cmd, uint32_t seq) : CCatalogRequest<D>(cmd, seq) {}
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setFileName(const std::string& v) { m_file = v; }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setFileId(uint64_t v) { m_fileId = v; }
  void setFileType(uint8_t v) { m_fileType = v; }
  const std::string& getBucketName() const { return m_bucket; }
  const std::string& getFileName() const { return m_file; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint64_t getFileId() const { return m_fileId; }
  uint8_t getFileType() const { return m_fileType; }
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_file);
    v(m_bucketId);
    v(m_fileId);
    v(m_fifth);
    v(m_fileType);
  }

protected:
  std::string m_bucket;
  std::string m_file;
  uint64_t m_bucketId = 0;
  uint64_t m_fileId = 0;
  uint64_t m_fifth = 0;
  uint8_t m_fileType = 0;
};

class CFc2csCreateFileMessage : public CFileEntryRequest<CFc2csCreateFileMessage> {
public:
  const char* className() const override { return "CFc2csCreateFileMessage"; }
  static PacketPtr create();
  explicit CFc2csCreateFileMessage(uint32_t seq) : CFileEntryRequest(csCreateFile, seq) { initLength(); }
  void setOffset(uint64_t v) { m_fifth = v; }
  uint64_t getOffset() const { return m_fifth; }

protected:
  void printFields(std::string& out) const override;
};

class CFc2csCloseFileMessage : public CFileEntryRequest<CFc2csCloseFileMessage> {
public:
  const char* className() const override { return "CFc2csCloseFileMessage"; }
  static PacketPtr create();
  explicit CFc2csCloseFileMessage(uint32_t seq) : CFileEntryRequest(csCloseFile, seq) { initLength(); }
  void setLength(int64_t v) { m_fifth = uint64_t(v); }
  int64_t getLength() const { return int64_t(m_fifth); }

protected:
  void printFields(std::string& out) const override;
};

class CFc2csRenameFileMessage : public CCatalogRequest<CFc2csRenameFileMessage> {
  KELM_CATALOG_CLASS(CFc2csRenameFileMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_file);
    v(m_newFile);
  }
  explicit CFc2csRenameFileMessage(uint32_t seq);
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setFileName(const std::string& v) { m_file = v; }
  void setNewFileName(const std::string& v) { m_newFile = v; }
  const std::string& getBucketName() const { return m_bucket; }
  const std::string& getFileName() const { return m_file; }
  const std::string& getNewFileName() const { return m_newFile; }

protected:
  void printFields(std::string& out) const override;

private:
  std::string m_bucket;
  std::string m_file;
  std::string m_newFile;
};

class CFc2csUpdateFileMessage : public CCatalogRequest<CFc2csUpdateFileMessage> {
  KELM_CATALOG_CLASS(CFc2csUpdateFileMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_file);
    v(m_bucketId);
    v(m_fileId);
    v(m_fileType);
    v(m_length);
    v(m_modifyTime);
  }
  explicit CFc2csUpdateFileMessage(uint32_t seq);
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setFileName(const std::string& v) { m_file = v; }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setFileId(uint64_t v) { m_fileId = v; }
  void setFileType(uint8_t v) { m_fileType = v; }
  void setLength(int64_t v) { m_length = v; }
  void setModifyTime(uint32_t v) { m_modifyTime = v; }
  const std::string& getBucketName() const { return m_bucket; }
  const std::string& getFileName() const { return m_file; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint64_t getFileId() const { return m_fileId; }
  uint8_t getFileType() const { return m_fileType; }
  int64_t getLength() const { return m_length; }
  uint32_t getModifyTime() const { return m_modifyTime; }

protected:
  void printFields(std::string& out) const override;

private:
  std::string m_bucket;
  std::string m_file;
  uint64_t m_bucketId = 0;
  uint64_t m_fileId = 0;
  uint8_t m_fileType = 0;
  int64_t m_length = 0;
  uint32_t m_modifyTime = 0;
};

class CFc2csListFileRangeMessage : public CCatalogRequest<CFc2csListFileRangeMessage> {
  KELM_CATALOG_CLASS(CFc2csListFileRangeMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_begin);
    v(m_end);
    v(m_bucketId);
    v(m_pageSize);
    v(m_wantAttr);
  }
  explicit CFc2csListFileRangeMessage(uint32_t seq);
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setBeginName(const std::string& v) { m_begin = v; }
  void setEndName(const std::string& v) { m_end = v; }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setPageSize(uint32_t v) { m_pageSize = v; }
  void setWantAttr(bool v) { m_wantAttr = v ? 1 : 0; }
  const std::string& getBucketName() const { return m_bucket; }
  const std::string& getBeginName() const { return m_begin; }
  const std::string& getEndName() const { return m_end; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint32_t getPageSize() const { return m_pageSize; }
  bool getWantAttr() const { return m_wantAttr != 0; }

protected:
  void printFields(std::string& out) const override;

private:
  std::string m_bucket;
  std::string m_begin;
  std::string m_end;
  uint64_t m_bucketId = 0;
  uint32_t m_pageSize = 0;
  uint8_t m_wantAttr = 0;
};

class CFc2csListFilePrefixMessage : public CCatalogRequest<CFc2csListFilePrefixMessage> {
  KELM_CATALOG_CLASS(CFc2csListFilePrefixMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucket);
    v(m_prefix);
    v(m_delimiter);
    v(m_begin);
    v(m_bucketId);
    v(m_pageSize);
    v(m_wantAttr);
  }
  explicit CFc2csListFilePrefixMessage(uint32_t seq);
  void setBucketName(const std::string& v) { m_bucket = v; }
  void setPrefixName(const std::string& v) { m_prefix = v; }
  void setDelimiter(const std::string& v) { m_delimiter = v; }
  void setBeginName(const std::string& v) { m_begin = v; }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setPageSize(uint32_t v) { m_pageSize = v; }
  void setWantAttr(bool v) { m_wantAttr = v ? 1 : 0; }
  const std::string& getBucketName() const { return m_bucket; }
  const std::string& getPrefixName() const { return m_prefix; }
  const std::string& getDelimiter() const { return m_delimiter; }
  const std::string& getBeginName() const { return m_begin; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint32_t getPageSize() const { return m_pageSize; }
  bool getWantAttr() const { return m_wantAttr != 0; }

protected:
  void printFields(std::string& out) const override;

private:
  std::string m_bucket;
  std::string m_prefix;
  std::string m_delimiter;
  std::string m_begin;
  uint64_t m_bucketId = 0;
  uint32_t m_pageSize = 0;
  uint8_t m_wantAttr = 0;
};

KELM_HEAD_ONLY_RESPONSE(CResFc2csCreateFileMessage, csCreateFile)
KELM_HEAD_ONLY_RESPONSE(CResFc2csCloseFileMessage, csCloseFile)
KELM_HEAD_ONLY_RESPONSE(CResFc2csDeleteFileMessage, csDeleteFile)
KELM_HEAD_ONLY_RESPONSE(CResFc2csRenameFileMessage, csRenameFile)
KELM_HEAD_ONLY_RESPONSE(CResFc2csUpdateFileMessage, csUpdateFile)

class CResFc2csOpenFileMessage : public CCatalogResponse<CResFc2csOpenFileMessage> {
  KELM_CATALOG_CLASS(CResFc2csOpenFileMessage)
  template <class V>
  void visit(V& v) {
    v(m_bucketId);
    v(m_fileId);
    v(m_length);
    v(m_offset);
    v(m_type);
    v(m_isClosed);
  }
  CResFc2csOpenFileMessage();
  uint64_t getBucketId() const { return m_bucketId; }
  uint64_t getFileId() const { return m_fileId; }
  int64_t getLength() const { return m_length; }
  uint64_t getOffset() const { return m_offset; }
  uint8_t getType() const { return m_type; }
  bool isClosed() const { return m_isClosed != 0; }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setFileId(uint64_t v) { m_fileId = v; }
  void setLength(int64_t v) { m_length = v; }
  void setOffset(uint64_t v) { m_offset = v; }
  void setType(uint8_t v) { m_type = v; }
  void setClosed(uint8_t v) { m_isClosed = v; }

protected:
  void printFields(std::string& out) const override;

private:
  uint64_t m_bucketId = 0;
  uint64_t m_fileId = 0;
  int64_t m_length = 0;
  uint64_t m_offset = 0;
  uint8_t m_type = 0;
  uint8_t m_isClosed = 0;
};

class CResFc2csGetFileInfoMessage : public CCatalogResponse<CResFc2csGetFileInfoMessage> {
  KELM_CATALOG_CLASS(CResFc2csGetFileInfoMessage)
  template <class V>
  void visit(V& v) {
    v(m_length);
    v(m_offset);
    v(m_modifyTime);
    v(m_createTime);
    v(m_type);
    v(m_isClosed);
  }
  CResFc2csGetFileInfoMessage();
  int64_t getLength() const { return m_length; }
  uint64_t getOffset() const { return m_offset; }
  uint32_t getModifyTime() const { return m_modifyTime; }
  uint32_t getCreateTime() const { return m_createTime; }
  uint8_t getType() const { return m_type; }
  bool isClosed() const { return m_isClosed != 0; }
  void setLength(int64_t v) { m_length = v; }
  void setOffset(uint64_t v) { m_offset = v; }
  void setModifyTime(uint32_t v) { m_modifyTime = v; }
  void setCreateTime(uint32_t v) { m_createTime = v; }
  void setType(uint8_t v) { m_type = v; }
  void setClosed(uint8_t v) { m_isClosed = v; }

protected:
  void printFields(std::string& out) const override;

private:
  int64_t m_length = 0;
  uint64_t m_offset = 0;
  uint32_t m_modifyTime = 0;
  uint32_t m_createTime = 0;
  uint8_t m_type = 0;
  uint8_t m_isClosed = 0;
};

// ListFileRange and ListFilePrefix answer with the same body.
template <class D>
class CFileListResponse : public CCatalogResponse<D> {
public:
  explicit CFileListResponse(uint16_t cmd) : CCatalogResponse<D>(cmd) {}
  void getFileList(std::vector<std::string>& out) const { out = m_files; }
  void getStatusList(std::vector<FileEntry>& out) const { out = m_status; }
  void setFileList(const std::vector<std::string>& v) { m_files = v; }
  void setStatusList(const std::vector<FileEntry>& v) { m_status = v; }
  template <class V>
  void visit(V& v) {
    v(m_files);
    v(m_status);
  }

protected:
  void printFields(std::string& out) const override {
    if (this->printFailure(out)) {
      return;
    }
    if (!m_files.empty()) {
      out += "file list:\n";
      for (const std::string& f : m_files) {
        appendFormat(out, "%s\n", f.c_str());
      }
      return;
    }
    out += "status list:\n";
    for (const FileEntry& e : m_status) {
      e.print(out);
    }
  }
  std::vector<std::string> m_files;
  std::vector<FileEntry> m_status;
};

#define KELM_FILE_LIST_RESPONSE(Name, Cmd)                                                                 \
  class Name : public CFileListResponse<Name> {                                                            \
  public:                                                                                                  \
    const char* className() const override { return #Name; }                                            \
    static PacketPtr create();                                                                             \
    Name() : CFileListResponse<Name>(Cmd) { initLength(); }                                                \
  };

KELM_FILE_LIST_RESPONSE(CResFc2csListFileRangeMessage, csListFileRange)
KELM_FILE_LIST_RESPONSE(CResFc2csListFilePrefixMessage, csListFilePrefix)

} // namespace Kelm
} // namespace Orvex

#endif
