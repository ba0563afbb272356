/*
 * Defines the wire layout, text form and creators of the messages exchanged with the mds: login
 * and system state, buckets, and object collections with their storage. Requests and notifications
 * write their whole body in encodeFields, while most responses add only what follows the shared
 * status part, in encodeRest. Each decode method reads in the order its encode partner writes, and
 * a chain stops at the first failing call, leaving the fields read so far already changed.
 * registerMdsResponses ties the response creators to their commands so that the parser can build
 * the right object.
 */
#include "Protocol/MdsMessages.h"

#include "common/Log.h"

#include "Infra/Log.h"

#include "MessageCreators.h"

#include <cinttypes>

namespace Orvex {
namespace Kelm {

// ---- login and system ----

KELM_SEQ_CREATOR(COc2mdsRequestLoginMessage)

COc2mdsRequestLoginMessage::COc2mdsRequestLoginMessage(uint32_t seq) : CMessage(pktRequest, mdsRequestLogin, seq) {
  initLength();
}

// Must count exactly what encodeFields writes: two strings, whose size depends on their content,
// and 4 bytes for the user name.
uint64_t COc2mdsRequestLoginMessage::bodySize() const {
  return CSerializer::stringSize(m_clientname) + 4 + CSerializer::stringSize(m_password);
}

// The user name is a 32-bit number on the wire, not a string, and sits between the two strings.
bool COc2mdsRequestLoginMessage::encodeFields(CSerializer& s) const {
  return s.writeString(m_clientname) == 0 && s.writeU32(m_username) == 0 && s.writeString(m_password) == 0;
}

bool COc2mdsRequestLoginMessage::decodeFields(CSerializer& s) {
  return s.readString(m_clientname) == 0 && s.readU32(m_username) == 0 && s.readString(m_password) == 0;
}

void COc2mdsRequestLoginMessage::printFields(std::string& out) const {
  // The challenge answer is never printed.
  appendFormat(out, "client name:%s user name:%u\n", m_clientname.c_str(), m_username);
}

KELM_CREATOR(CResOc2mdsRequestLoginMessage)

CResOc2mdsRequestLoginMessage::CResOc2mdsRequestLoginMessage() : CResponseMessage(mdsRequestLogin) {
  initLength();
}

// The three strings and the layout list vary in length, so this has to be extended along with
// encodeRest whenever a field is added.
uint64_t CResOc2mdsRequestLoginMessage::restSize() const {
  return CSerializer::stringSize(m_encryptType) + CSerializer::stringSize(m_realm) + CSerializer::stringSize(m_random) +
         listSize(m_layouts);
}

bool CResOc2mdsRequestLoginMessage::encodeRest(CSerializer& s) const {
  return s.writeString(m_encryptType) == 0 && s.writeString(m_realm) == 0 && s.writeString(m_random) == 0 &&
         encodeList(s, m_layouts);
}

bool CResOc2mdsRequestLoginMessage::decodeRest(CSerializer& s) {
  return s.readString(m_encryptType) == 0 && s.readString(m_realm) == 0 && s.readString(m_random) == 0 &&
         decodeList(s, m_layouts);
}

void CResOc2mdsRequestLoginMessage::printFields(std::string& out) const {
  // The format passed here ends the status with a newline, which puts the encryption details on a
  // line of their own.
  printError(out, "is error:%d error type:%d\n");
  appendFormat(out, "encryptType:%s realm:%s random:%s\n", m_encryptType.c_str(), m_realm.c_str(), m_random.c_str());
}

KELM_SEQ_CREATOR(COc2mdsHeartBeatMessage)
KELM_CREATOR(CResOc2mdsHeartBeatMessage)
KELM_SEQ_CREATOR(COc2mdsRenewLeaseNotify)
KELM_SEQ_CREATOR(COc2mdsGetSystemStatMessage)
KELM_CREATOR(CResOc2mdsGetSystemStatMessage)

CResOc2mdsGetSystemStatMessage::CResOc2mdsGetSystemStatMessage() : CResponseMessage(mdsGetSystemStat) {
  initLength();
}

// The uuid and the reserved capacity stay last, in this order, because decodeRest accepts a body
// that stops before either of them. A field placed ahead of them would shift everything that the
// shorter bodies contain.
bool CResOc2mdsGetSystemStatMessage::encodeRest(CSerializer& s) const {
  return s.writeU32(m_total_nodes) == 0 && s.writeU32(m_total_clients) == 0 && s.writeU32(m_cur_write_files) == 0 &&
         s.writeU64(m_total_files) == 0 && s.writeU64(m_total_space) == 0 && s.writeU64(m_space_left) == 0 &&
         s.writeString(m_mds_uuid) == 0 && s.writeU64(m_reserved_capacity) == 0;
}

bool CResOc2mdsGetSystemStatMessage::decodeRest(CSerializer& s) {
  // These six counters are mandatory; a body that ends among them is refused.
  if (s.readU32(m_total_nodes) != 0 || s.readU32(m_total_clients) != 0 || s.readU32(m_cur_write_files) != 0 ||
      s.readU64(m_total_files) != 0 || s.readU64(m_total_space) != 0 || s.readU64(m_space_left) != 0) {
    return false;
  }
  // Older servers end the body before the uuid or before the reserved capacity.
  if (s.isReadEnd()) {
    return true;
  }
  if (s.readString(m_mds_uuid) != 0) {
    return false;
  }
  if (s.isReadEnd()) {
    return true;
  }
  return s.readU64(m_reserved_capacity) == 0;
}

void CResOc2mdsGetSystemStatMessage::printFields(std::string& out) const {
  printError(out);
  appendFormat(out,
               "SDK get System info:\nm_total_nodes: %u\nm_total_clients: %u\nm_cur_write_files: %u\n"
               "m_total_files: %" PRIu64 "\nm_total_space: %" PRIu64 "\nm_space_left: %" PRIu64
               "\nm_reserved_capacity: %" PRIu64 "\nm_mds_uuid: %s\n",
               m_total_nodes, m_total_clients, m_cur_write_files, m_total_files, m_total_space, m_space_left,
               m_reserved_capacity, m_mds_uuid.c_str());
}

KELM_SEQ_CREATOR(COc2mdsGetSupportECMessage)

void COc2mdsGetSupportECMessage::print() {
  // Logs the first line alone and goes straight to the debug logger, without a printFields step.
  // The "%s" keeps the text from being parsed as a format.
  Infra::logDebug("%s", firstLine().c_str());
}

KELM_CREATOR(CResOc2mdsGetSupportECMessage)

CResOc2mdsGetSupportECMessage::CResOc2mdsGetSupportECMessage() : CMessage(pktResponse, mdsGetSupportEC, 0) {
  initLength();
}

void CResOc2mdsGetSupportECMessage::print() {
  std::string text = firstLine();
  // The status is printed on success as well as on failure; the signed cast shows 0xFF as -1.
  appendFormat(text, "is error:%d error type:%d\n", int(int8_t(m_failed)), m_errorCode);
  Infra::logDebug("%s", text.c_str());
}

KELM_SEQ_CREATOR(COc2mdsReportBadBlockNofity)

COc2mdsReportBadBlockNofity::COc2mdsReportBadBlockNofity(uint32_t seq) : CMessage(pktNotify, mdsReportBadBlock, seq) {
  initLength();
}

// The bad type comes once, ahead of the list, and so applies to all blocks in the message. Blocks
// of different types need separate messages.
bool COc2mdsReportBadBlockNofity::encodeFields(CSerializer& s) const {
  return s.writeU32(m_badType) == 0 && encodeList(s, m_badBlocks);
}

bool COc2mdsReportBadBlockNofity::decodeFields(CSerializer& s) {
  return s.readU32(m_badType) == 0 && decodeList(s, m_badBlocks);
}

void COc2mdsReportBadBlockNofity::printFields(std::string& out) const {
  appendFormat(out, "bad type:%d\n", int(m_badType));
  out += "bad block list:";
  for (const BadBlockInfo& b : m_badBlocks) {
    b.print(out);
  }
}

// ---- buckets ----

KELM_SEQ_CREATOR(COc2mdsCreateObjectBucketMessage)
KELM_CREATOR(CResOc2mdsCreateObjectBucketMessage)

void CResOc2mdsCreateObjectBucketMessage::printFields(std::string& out) const {
  // Only the exact value 0xFF is taken as failure here, and the bucket id is shown for anything
  // else. A status of 0x80 would therefore print a bucket id, while the datanode write and read
  // replies would print it as an error.
  if (m_failed == 0xFF) {
    printError(out);
  } else {
    appendFormat(out, "bucket id%" PRIu64 "\n", m_bucketId);
  }
}

KELM_SEQ_CREATOR(COc2mdsRemoveObjectBucketMessage)

void COc2mdsRemoveObjectBucketMessage::printFields(std::string& out) const {
  // The body's single value is the bucket id in this request; the collection info request further
  // down carries a file id in a field of the same name.
  appendFormat(out, "bucket id:%" PRIu64 "\n", m_value);
}

KELM_SEQ_CREATOR(COc2mdsFindObjectBucketMessage)

void COc2mdsFindObjectBucketMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket id: %" PRIu64 "\n", m_value);
}

KELM_CREATOR(CResOc2mdsRemoveObjectBucketMessage)

KELM_CREATOR(CResOc2mdsFindObjectBucketMessage)
KELM_CREATOR(CResOc2mdsSetObjectBucketCapacityMessage)
KELM_CREATOR(CResOc2mdsGetObjectBucketCapacityMessage)

void CResOc2mdsGetObjectBucketCapacityMessage::printFields(std::string& out) const {
  // The status text comes first and the capacities follow regardless, so after a failed call the
  // two numbers are simply what the object holds.
  printError(out);
  appendFormat(out, "CResOc2mdsGetObjectBucketCapacityMessage:\nm_capacity: %" PRIu64 "\nm_used_capacity: %" PRIu64 "\n",
               m_capacity, m_used_capacity);
}

// ---- collections and storage ----

bool CCollectionRequestMessage::encodeFields(CSerializer& s) const {
  return s.writeU64(m_bucketId) == 0 && s.writeU8(m_type) == 0 && s.writeU16(m_rule) == 0;
}

bool CCollectionRequestMessage::decodeFields(CSerializer& s) {
  return s.readU64(m_bucketId) == 0 && s.readU8(m_type) == 0 && s.readU16(m_rule) == 0;
}

void CCollectionRequestMessage::printFields(std::string& out) const {
  appendFormat(out, "bucketid:%" PRIu64 " type:%d rule :%d\n", m_bucketId, int(m_type), int(m_rule));
}

KELM_SEQ_CREATOR(COc2mdsCreateObjectCollectionMessage)
KELM_SEQ_CREATOR(COc2mdsAllocContainerMessage)
KELM_CREATOR(CResOc2mdsCreateObjectCollectionMessage)

bool CResOc2mdsCreateObjectCollectionMessage::encodeRest(CSerializer& s) const {
  return s.writeU8(m_familyIndex) == 0 && s.writeU8(m_clusterId) == 0 && s.writeU8(m_fileType) == 0 &&
         s.writeU64(m_fileId) == 0 && s.writeU8(m_dataNum) == 0 && s.writeU8(m_parityNum) == 0 &&
         s.writeU8(m_ecType) == 0 && s.writeU32(m_pieceType) == 0 && s.writeU32(m_objectSize) == 0;
}

bool CResOc2mdsCreateObjectCollectionMessage::decodeRest(CSerializer& s) {
  return s.readU8(m_familyIndex) == 0 && s.readU8(m_clusterId) == 0 && s.readU8(m_fileType) == 0 &&
         s.readU64(m_fileId) == 0 && s.readU8(m_dataNum) == 0 && s.readU8(m_parityNum) == 0 &&
         s.readU8(m_ecType) == 0 && s.readU32(m_pieceType) == 0 && s.readU32(m_objectSize) == 0;
}

// Shared by this response and the container response. It stops before the object size because the
// container response prints that size on one line with its container length.
void CResOc2mdsCreateObjectCollectionMessage::printLayout(std::string& out) const {
  printError(out);
  appendFormat(out, "family index:%d,cluster id:%d,file type:%d,file id:%" PRIu64 "\n", int(m_familyIndex),
               int(m_clusterId), int(m_fileType), m_fileId);
  appendFormat(out, "data num: %d, parity num: %d, EC Type: %d, piece type: %d\n", int(m_dataNum), int(m_parityNum),
               int(m_ecType), int(m_pieceType));
}

void CResOc2mdsCreateObjectCollectionMessage::printFields(std::string& out) const {
  printLayout(out);
  appendFormat(out, "object size: %u\n", m_objectSize);
}

KELM_CREATOR(CResOc2mdsAllocContainerMessage)

bool CResOc2mdsAllocContainerMessage::encodeRest(CSerializer& s) const {
  // The collection part goes first, then 8 bytes of container length, 22 + 8 = 30 in all. The
  // class name in front of the call is needed: without it the method would call itself without
  // end.
  return CResOc2mdsCreateObjectCollectionMessage::encodeRest(s) && s.writeU64(m_containerLength) == 0;
}

bool CResOc2mdsAllocContainerMessage::decodeRest(CSerializer& s) {
  // The container length is read only if the whole collection part was read, so it is never taken
  // from the wrong position.
  return CResOc2mdsCreateObjectCollectionMessage::decodeRest(s) && s.readU64(m_containerLength) == 0;
}

void CResOc2mdsAllocContainerMessage::printFields(std::string& out) const {
  printLayout(out);
  appendFormat(out, "object size: %u,container length:%" PRIu64 "\n", m_objectSize, m_containerLength);
}

KELM_SEQ_CREATOR(COc2mdsAllocStorageMessage)

COc2mdsAllocStorageMessage::COc2mdsAllocStorageMessage(uint32_t seq) : CMessage(pktRequest, mdsAllocStorage, seq) {
  initLength();
}

bool COc2mdsAllocStorageMessage::encodeFields(CSerializer& s) const {
  // The wire order is file id, offset, bucket id, although printFields shows the bucket id first.
  // The excluded nodes come last, after 24 fixed bytes.
  return s.writeU64(m_fileId) == 0 && s.writeU64(m_offset) == 0 && s.writeU64(m_bucketId) == 0 && encodeList(s, m_exclude);
}

bool COc2mdsAllocStorageMessage::decodeFields(CSerializer& s) {
  return s.readU64(m_fileId) == 0 && s.readU64(m_offset) == 0 && s.readU64(m_bucketId) == 0 && decodeList(s, m_exclude);
}

void COc2mdsAllocStorageMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket id:%" PRIu64 ", file id:%" PRIu64 ", offset:%" PRIu64 "\n", m_bucketId, m_fileId, m_offset);
  out += "Exclude datanode:\n";
  // Prints a word for the empty list, so the log shows that no node was excluded rather than a
  // heading with nothing under it.
  if (m_exclude.empty()) {
    out += "empty\n";
  }
  for (const NodeAddress& a : m_exclude) {
    a.print(out);
  }
}

KELM_CREATOR(CResOc2mdsAllocStorageMessage)

void CResOc2mdsAllocStorageMessage::printFields(std::string& out) const {
  printError(out);
  out += "Alloc new Object:\n";
  // The object is printed whatever the status says; after a failure it shows what the message
  // holds, not a new allocation.
  m_object.print(out);
}

KELM_SEQ_CREATOR(COc2mdsGetObjectLocationsMessage)

COc2mdsGetObjectLocationsMessage::COc2mdsGetObjectLocationsMessage(uint32_t seq)
    : CMessage(pktRequest, mdsGetObjectLocations, seq) {
  initLength();
}

// Offset and hoped-for length are signed, and the casts keep their bit pattern: -1 travels as
// eight 0xFF bytes, and readI64 on the other side gives -1 again. The body is 4 * 8 + 1 = 33
// bytes.
bool COc2mdsGetObjectLocationsMessage::encodeFields(CSerializer& s) const {
  return s.writeU64(m_bucketId) == 0 && s.writeU64(m_fileId) == 0 && s.writeU64(uint64_t(m_offsetOfFile)) == 0 &&
         s.writeU64(uint64_t(m_hopeLength)) == 0 && s.writeU8(m_isFirst) == 0;
}

bool COc2mdsGetObjectLocationsMessage::decodeFields(CSerializer& s) {
  return s.readU64(m_bucketId) == 0 && s.readU64(m_fileId) == 0 && s.readI64(m_offsetOfFile) == 0 &&
         s.readI64(m_hopeLength) == 0 && s.readU8(m_isFirst) == 0;
}

void COc2mdsGetObjectLocationsMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket id:%" PRIu64 ",file id:%" PRIu64 ",offset of file:%" PRId64 ",hope length:%" PRId64 ",is first:%d\n",
               m_bucketId, m_fileId, m_offsetOfFile, m_hopeLength, int(m_isFirst));
}

KELM_CREATOR(CResOc2mdsGetObjectLocationsMessage)

bool CResOc2mdsGetObjectLocationsMessage::encodeRest(CSerializer& s) const {
  return s.writeU8(m_dataNum) == 0 && s.writeU8(m_parityNum) == 0 && s.writeU32(m_pieceSize) == 0 &&
         s.writeU32(m_objectSize) == 0 && s.writeU8(m_fileType) == 0 && m_locations.encode(s);
}

bool CResOc2mdsGetObjectLocationsMessage::decodeRest(CSerializer& s) {
  return s.readU8(m_dataNum) == 0 && s.readU8(m_parityNum) == 0 && s.readU32(m_pieceSize) == 0 &&
         s.readU32(m_objectSize) == 0 && s.readU8(m_fileType) == 0 && m_locations.decode(s);
}

void CResOc2mdsGetObjectLocationsMessage::printFields(std::string& out) const {
  // On failure only the error is printed and the method returns, so unset sizes and locations do
  // not reach the text.
  if (m_failed == 0xFF) {
    printError(out);
    return;
  }
  appendFormat(out, "data num:%d parity num:%d piece size:%u object size:%u file type:%d \n", int(m_dataNum),
               int(m_parityNum), m_pieceSize, m_objectSize, int(m_fileType));
  out += "Response objects:\n";
  m_locations.print(out);
}

KELM_SEQ_CREATOR(COc2mdsCloseObjectCollectionMessage)

COc2mdsCloseObjectCollectionMessage::COc2mdsCloseObjectCollectionMessage(uint32_t seq)
    : CMessage(pktRequest, mdsCloseObjectCollection, seq) {
  initLength();
}

// Fixed layout of 28 bytes: three 64-bit values, then two 16-bit ones. The signed file length is
// sent by bit pattern, as in the locations request, and read back with readI64.
bool COc2mdsCloseObjectCollectionMessage::encodeFields(CSerializer& s) const {
  return s.writeU64(m_bucketId) == 0 && s.writeU64(m_fileId) == 0 && s.writeU64(uint64_t(m_fileLength)) == 0 &&
         s.writeU16(m_lastObjectId) == 0 && s.writeU16(m_fileMode) == 0;
}

bool COc2mdsCloseObjectCollectionMessage::decodeFields(CSerializer& s) {
  return s.readU64(m_bucketId) == 0 && s.readU64(m_fileId) == 0 && s.readI64(m_fileLength) == 0 &&
         s.readU16(m_lastObjectId) == 0 && s.readU16(m_fileMode) == 0;
}

void COc2mdsCloseObjectCollectionMessage::printFields(std::string& out) const {
  appendFormat(out, "bucket id:%" PRIu64 ",file id:%" PRIu64 ",last object id:%u,file mode:%d,file length:%" PRId64,
               m_bucketId, m_fileId, unsigned(m_lastObjectId), int(m_fileMode), m_fileLength);
}

KELM_CREATOR(CResOc2mdsCloseObjectCollectionMessage)
KELM_SEQ_CREATOR(COc2mdsDeleteObjectCollectionMessage)

COc2mdsDeleteObjectCollectionMessage::COc2mdsDeleteObjectCollectionMessage(uint32_t seq)
    : CMessage(pktRequest, mdsDeleteObjectCollection, seq) {
  initLength();
}

// Needs both ids, as a file is named here together with its bucket.
void COc2mdsDeleteObjectCollectionMessage::printFields(std::string& out) const {
  appendFormat(out, "delete file id:%" PRIu64 ",bucket id:%" PRIu64, m_fileId, m_bucketId);
}

KELM_CREATOR(CResOc2mdsDeleteObjectCollectionMessage)
KELM_SEQ_CREATOR(COc2mdsGetObjectCollectionInfoMessage)

void COc2mdsGetObjectCollectionInfoMessage::printFields(std::string& out) const {
  appendFormat(out, "fileId:%" PRIu64 "\n", m_value);
}

KELM_CREATOR(CResOc2mdsGetObjectCollectionInfoMessage)

void CResOc2mdsGetObjectCollectionInfoMessage::printFields(std::string& out) const {
  // As with the login reply, the status takes a full line, and the attributes then print
  // themselves below it.
  printError(out, "is error:%d error type:%d\n");
  m_attr.print(out);
}

// Holds response creators only, so requests and notifications such as the bad block report have no
// entry. The command in each line has to equal the one the request is sent with: mdsRequestLogin,
// for example, appears in the login request's constructor, in its response's constructor and here.
// A new response needs its creator and a line in this list.
void registerMdsResponses() {
  CProtoParser::registerPacket(pktResponse, mdsCreateObjectCollection, &CResOc2mdsCreateObjectCollectionMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsAllocStorage, &CResOc2mdsAllocStorageMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsCloseObjectCollection, &CResOc2mdsCloseObjectCollectionMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsGetObjectLocations, &CResOc2mdsGetObjectLocationsMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsDeleteObjectCollection, &CResOc2mdsDeleteObjectCollectionMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsGetObjectCollectionInfo, &CResOc2mdsGetObjectCollectionInfoMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsRequestLogin, &CResOc2mdsRequestLoginMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsGetSystemStat, &CResOc2mdsGetSystemStatMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsHeartBeat, &CResOc2mdsHeartBeatMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsCreateObjectBucket, &CResOc2mdsCreateObjectBucketMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsRemoveObjectBucket, &CResOc2mdsRemoveObjectBucketMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsFindObjectBucket, &CResOc2mdsFindObjectBucketMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsSetObjectBucketCapacity, &CResOc2mdsSetObjectBucketCapacityMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsGetObjectBucketCapacity, &CResOc2mdsGetObjectBucketCapacityMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsAllocContainer, &CResOc2mdsAllocContainerMessage::create);
  CProtoParser::registerPacket(pktResponse, mdsGetSupportEC, &CResOc2mdsGetSupportECMessage::create);
}

} // namespace Kelm
} // namespace Orvex
