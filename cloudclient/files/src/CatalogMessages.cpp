#include "CatalogMessages.h"

#include "common/Log.h"

#include <cinttypes>
#include <new>

namespace Orvex {
namespace Kelm {

void wipeSecret(std::string& secret) {
  volatile char* p = secret.empty() ? nullptr : &secret[0];
  for (size_t i = 0; p != nullptr && i < secret.size(); ++i) {
    p[i] = 0;
  }
  secret.clear();
}

void logCatalogText(const std::string& text) {
  logDebug("%s", text.c_str());
}

std::string CatalogCodec::lineHead(const CMessage& m) {
  std::string line;
  appendFormat(line, "#0, %s: type:%u, cmd:%u seq:%u bodyLength:%u ", m.className(), unsigned(m.getType()),
               unsigned(m.getCmd()), m.getSeq(), m.getBodyLength());
  return line;
}

#define KELM_CREATOR(Name)                                                                                 \
  PacketPtr Name::create() {                                                                               \
    return PacketPtr(new (std::nothrow) Name());                                                           \
  }
#define KELM_SEQ_CREATOR(Name)                                                                             \
  PacketPtr Name::create() {                                                                               \
    return PacketPtr(new (std::nothrow) Name(0));                                                          \
  }

// ---- connection ----

KELM_SEQ_CREATOR(CFc2csLoginCatalogServiceMessage)

CFc2csLoginCatalogServiceMessage::CFc2csLoginCatalogServiceMessage(uint32_t seq)
    : CCatalogRequest(csLoginCatalogService, seq) {
  initLength();
}

CFc2csLoginCatalogServiceMessage::~CFc2csLoginCatalogServiceMessage() {
  wipeSecret(m_password);
}

void CFc2csLoginCatalogServiceMessage::printFields(std::string& out) const {
  // The answer to the challenge stays out of every log.
  appendFormat(out, "user name:%s\n", m_username.c_str());
}

KELM_CREATOR(CResFc2csLoginCatalogServiceMessage)

CResFc2csLoginCatalogServiceMessage::CResFc2csLoginCatalogServiceMessage()
    : CCatalogResponse(csLoginCatalogService) {
  initLength();
}

CResFc2csLoginCatalogServiceMessage::~CResFc2csLoginCatalogServiceMessage() {
  wipeSecret(m_token);
}

void CResFc2csLoginCatalogServiceMessage::printFields(std::string& out) const {
  if (m_failed > 254) {
    printError(out, "is error:%d error type:%d\n");
    return;
  }
  // The token is a credential: never printed.
  appendFormat(out, "encryptType:%s realm:%s random:%s addr:%s port:%u userid:%u\n", m_encryptType.c_str(),
               m_realm.c_str(), m_random.c_str(), m_addr.c_str(), m_port, m_userId);
}

KELM_SEQ_CREATOR(CFc2csHeartBeatMessage)
KELM_CREATOR(CResFc2csHeartBeatMessage)

// ---- buckets ----

KELM_SEQ_CREATOR(CFc2csCreateBucketMessage)

CFc2csCreateBucketMessage::CFc2csCreateBucketMessage(uint32_t seq) : CCatalogRequest(csCreateBucket, seq) {
  initLength();
}

void CFc2csCreateBucketMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket:%s bucket id:%" PRIu64 "\n", m_bucket.c_str(), m_bucketId);
}

KELM_SEQ_CREATOR(CFc2csRemoveBucketMessage)

KELM_SEQ_CREATOR(CFc2csFindBucketMessage)

KELM_SEQ_CREATOR(CFc2csGetBucketInfoMessage)

CFc2csGetBucketInfoMessage::CFc2csGetBucketInfoMessage(uint32_t seq) : CBucketNameRequest(csGetBucketInfo, seq) {
  initLength();
}

void CFc2csGetBucketInfoMessage::print() {
  std::string line = CatalogCodec::lineHead(*this);
  appendFormat(line, "bucket:%s\n", m_bucket.c_str());
  logCatalogText(line);
}

KELM_SEQ_CREATOR(CFc2csListBucketMessage)

CFc2csListBucketMessage::CFc2csListBucketMessage(uint32_t seq) : CCatalogRequest(csListBucket, seq) {
  initLength();
}

void CFc2csListBucketMessage::printFields(std::string& out) const {
  appendFormat(out, "page index:%u, page size:%u\n", m_pageIndex, m_pageSize);
}

KELM_SEQ_CREATOR(CFc2csSetBucketCapacityMessage)

CFc2csSetBucketCapacityMessage::CFc2csSetBucketCapacityMessage(uint32_t seq)
    : CCatalogRequest(csSetBucketCapacity, seq) {
  initLength();
}

void CFc2csSetBucketCapacityMessage::print() {
  std::string line = CatalogCodec::lineHead(*this);
  appendFormat(line, "bucket:%s capacity:%" PRIu64 "\n", m_bucket.c_str(), m_capacity);
  logCatalogText(line);
}

KELM_SEQ_CREATOR(CFc2csSetBucketPrivilegeMessage)

CFc2csSetBucketPrivilegeMessage::CFc2csSetBucketPrivilegeMessage(uint32_t seq)
    : CCatalogRequest(csSetBucketPrivilege, seq) {
  initLength();
}

void CFc2csSetBucketPrivilegeMessage::print() {
  std::string line = CatalogCodec::lineHead(*this);
  appendFormat(line, "bucket:%s privilege:%d\n", m_bucket.c_str(), int(m_privilege));
  logCatalogText(line);
}

KELM_CREATOR(CResFc2csCreateBucketMessage)
KELM_CREATOR(CResFc2csRemoveBucketMessage)
KELM_CREATOR(CResFc2csFindBucketMessage)

CResFc2csFindBucketMessage::CResFc2csFindBucketMessage() : CCatalogResponse(csFindBucket) {
  initLength();
}

KELM_CREATOR(CResFc2csListBucketMessage)

CResFc2csListBucketMessage::CResFc2csListBucketMessage() : CCatalogResponse(csListBucket) {
  initLength();
}

void CResFc2csListBucketMessage::printFields(std::string& out) const {
  if (printFailure(out)) {
    return;
  }
  out += "bucket name list:\n";
  for (const std::string& name : m_names) {
    appendFormat(out, "bucket name:%s\n", name.c_str());
  }
}

KELM_CREATOR(CResFc2csSetBucketCapacityMessage)
KELM_CREATOR(CResFc2csSetBucketPrivilegeMessage)
KELM_CREATOR(CResFc2csGetBucketInfoMessage)

CResFc2csGetBucketInfoMessage::CResFc2csGetBucketInfoMessage() : CCatalogResponse(csGetBucketInfo) {
  initLength();
}

void CResFc2csGetBucketInfoMessage::print() {
  std::string text = singleLine();
  appendFormat(text,
               "bucket:%s bucket id:%" PRIu64 " bucket capacity:%" PRIu64 " bucket used capacity:%" PRIu64
               " bucket owner id:%u bucket privilege:%d\n",
               m_bucket.c_str(), m_bucketId, m_capacity, m_usedCapacity, m_ownerId, int(m_privilege));
  logCatalogText(text);
}

// ---- files ----

KELM_SEQ_CREATOR(CFc2csDeleteFileMessage)
KELM_SEQ_CREATOR(CFc2csOpenFileMessage)
KELM_SEQ_CREATOR(CFc2csGetFileInfoMessage)
KELM_SEQ_CREATOR(CFc2csCreateFileMessage)
KELM_SEQ_CREATOR(CFc2csCloseFileMessage)

void CFc2csCreateFileMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket:%s file:%s bucketId:%" PRIu64 " fileId:%" PRIu64 " offset:%" PRIu64 " fileType:%u\n",
               m_bucket.c_str(), m_file.c_str(), m_bucketId, m_fileId, m_fifth, unsigned(m_fileType));
}

void CFc2csCloseFileMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket:%s file:%s bucketId:%" PRIu64 " fileId:%" PRIu64 " length:%" PRId64 " fileType:%u\n",
               m_bucket.c_str(), m_file.c_str(), m_bucketId, m_fileId, int64_t(m_fifth), unsigned(m_fileType));
}

KELM_SEQ_CREATOR(CFc2csRenameFileMessage)

CFc2csRenameFileMessage::CFc2csRenameFileMessage(uint32_t seq) : CCatalogRequest(csRenameFile, seq) {
  initLength();
}

void CFc2csRenameFileMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket:%s old file:%s new file:%s\n", m_bucket.c_str(), m_file.c_str(), m_newFile.c_str());
}

KELM_SEQ_CREATOR(CFc2csUpdateFileMessage)

CFc2csUpdateFileMessage::CFc2csUpdateFileMessage(uint32_t seq) : CCatalogRequest(csUpdateFile, seq) {
  initLength();
}

void CFc2csUpdateFileMessage::printFields(std::string& out) const {
  appendFormat(out,
               "bucket:%s file:%s bucketId:%" PRIu64 " fileId:%" PRIu64 " fileType:%u length:%" PRId64
               " modify time:%u\n",
               m_bucket.c_str(), m_file.c_str(), m_bucketId, m_fileId, unsigned(m_fileType), m_length, m_modifyTime);
}

KELM_SEQ_CREATOR(CFc2csListFileRangeMessage)

CFc2csListFileRangeMessage::CFc2csListFileRangeMessage(uint32_t seq) : CCatalogRequest(csListFileRange, seq) {
  initLength();
}

void CFc2csListFileRangeMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket: %s begin name:%s end name:%s bucket id:%" PRIu64 " page size:%u is want attr:%u\n",
               m_bucket.c_str(), m_begin.c_str(), m_end.c_str(), m_bucketId, m_pageSize, unsigned(m_wantAttr));
}

KELM_SEQ_CREATOR(CFc2csListFilePrefixMessage)

CFc2csListFilePrefixMessage::CFc2csListFilePrefixMessage(uint32_t seq) : CCatalogRequest(csListFilePrefix, seq) {
  initLength();
}

void CFc2csListFilePrefixMessage::printFields(std::string& out) const {
  appendFormat(out,
               "bucket: %s prefix name:%s begin name:%s delimiter:%s bucket id:%" PRIu64
               " page size:%u is want attr:%u\n",
               m_bucket.c_str(), m_prefix.c_str(), m_begin.c_str(), m_delimiter.c_str(), m_bucketId, m_pageSize,
               unsigned(m_wantAttr));
}

KELM_CREATOR(CResFc2csCreateFileMessage)
KELM_CREATOR(CResFc2csCloseFileMessage)
KELM_CREATOR(CResFc2csDeleteFileMessage)
KELM_CREATOR(CResFc2csRenameFileMessage)
KELM_CREATOR(CResFc2csUpdateFileMessage)
KELM_CREATOR(CResFc2csOpenFileMessage)

CResFc2csOpenFileMessage::CResFc2csOpenFileMessage() : CCatalogResponse(csOpenFile) {
  initLength();
}

void CResFc2csOpenFileMessage::printFields(std::string& out) const {
  if (printFailure(out)) {
    return;
  }
  appendFormat(out, "bucket id:%" PRIu64 " file id:%" PRIu64 " length:%" PRId64 " offset:%" PRIu64 " type:%u isclosed:%u\n",
               m_bucketId, m_fileId, m_length, m_offset, unsigned(m_type), unsigned(m_isClosed));
}

KELM_CREATOR(CResFc2csGetFileInfoMessage)

CResFc2csGetFileInfoMessage::CResFc2csGetFileInfoMessage() : CCatalogResponse(csGetFileInfo) {
  initLength();
}

void CResFc2csGetFileInfoMessage::printFields(std::string& out) const {
  if (printFailure(out)) {
    return;
  }
  appendFormat(out, "create time:%u modify time:%u length:%" PRId64 " offset:%" PRIu64 " type:%u isclosed:%u\n",
               m_createTime, m_modifyTime, m_length, m_offset, unsigned(m_type), unsigned(m_isClosed));
}

KELM_CREATOR(CResFc2csListFileRangeMessage)
KELM_CREATOR(CResFc2csListFilePrefixMessage)

void registerCatalogResponses() {
  CProtoParser::registerPacket(pktResponse, csCreateFile, &CResFc2csCreateFileMessage::create);
  CProtoParser::registerPacket(pktResponse, csCloseFile, &CResFc2csCloseFileMessage::create);
  CProtoParser::registerPacket(pktResponse, csDeleteFile, &CResFc2csDeleteFileMessage::create);
  CProtoParser::registerPacket(pktResponse, csRenameFile, &CResFc2csRenameFileMessage::create);
  CProtoParser::registerPacket(pktResponse, csOpenFile, &CResFc2csOpenFileMessage::create);
  CProtoParser::registerPacket(pktResponse, csUpdateFile, &CResFc2csUpdateFileMessage::create);
  CProtoParser::registerPacket(pktResponse, csLoginCatalogService, &CResFc2csLoginCatalogServiceMessage::create);
  CProtoParser::registerPacket(pktResponse, csGetFileInfo, &CResFc2csGetFileInfoMessage::create);
  CProtoParser::registerPacket(pktResponse, csCreateBucket, &CResFc2csCreateBucketMessage::create);
  CProtoParser::registerPacket(pktResponse, csRemoveBucket, &CResFc2csRemoveBucketMessage::create);
  CProtoParser::registerPacket(pktResponse, csFindBucket, &CResFc2csFindBucketMessage::create);
  CProtoParser::registerPacket(pktResponse, csListBucket, &CResFc2csListBucketMessage::create);
  CProtoParser::registerPacket(pktResponse, csListFileRange, &CResFc2csListFileRangeMessage::create);
  CProtoParser::registerPacket(pktResponse, csHeartBeat, &CResFc2csHeartBeatMessage::create);
  CProtoParser::registerPacket(pktResponse, csListFilePrefix, &CResFc2csListFilePrefixMessage::create);
  CProtoParser::registerPacket(pktResponse, csSetBucketCapacity, &CResFc2csSetBucketCapacityMessage::create);
  CProtoParser::registerPacket(pktResponse, csSetBucketPrivilege, &CResFc2csSetBucketPrivilegeMessage::create);
  CProtoParser::registerPacket(pktResponse, csGetBucketInfo, &CResFc2csGetBucketInfoMessage::create);
}

} // namespace Kelm
} // namespace Orvex
