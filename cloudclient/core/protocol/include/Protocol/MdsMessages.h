/*
 * Declares the typed messages for talking to the metadata server: login, heartbeat, leases,
 * buckets, collections and storage allocation. A sender fills an object through its setters and
 * CMessage turns it into bytes through encodeFields; received bytes come back through
 * decodeFields, and responses with the error prefix add their own fields through encodeRest and
 * decodeRest. A class's size function has to match what its writer emits and its reader consumes,
 * since initLength stores that size as the header's body length. Small bases hold the shared
 * shapes: no body, one u64, status only, or bucket with type and rule.
 */
#ifndef ORVEX_KELM_MDS_MESSAGES_H
#define ORVEX_KELM_MDS_MESSAGES_H

#include "Protocol/Message.h"

namespace Orvex {
namespace Kelm {

// A request and its response share one code and differ in packet type: mdsHeartBeat is used with
// both pktRequest and pktResponse. The values are written out because both ends must agree on
// them, so a new entry must not shift the existing ones; gaps such as 1002 are harmless. The
// 16-bit underlying type matches the cmd parameter of CMessage.
enum MdsCommand : uint16_t {
  mdsCreateObjectCollection = 1001,
  mdsAllocStorage = 1003,
  mdsCloseObjectCollection = 1004,
  mdsGetObjectLocations = 1005,
  mdsDeleteObjectCollection = 1006,
  mdsGetObjectCollectionInfo = 1007,
  mdsRequestLogin = 1008,
  mdsGetSystemStat = 1009,
  mdsHeartBeat = 1010,
  mdsCreateObjectBucket = 1011,
  mdsRemoveObjectBucket = 1012,
  mdsFindObjectBucket = 1013,
  mdsSetObjectBucketCapacity = 1014,
  mdsGetObjectBucketCapacity = 1015,
  mdsAllocContainer = 1016,
  mdsGetSupportEC = 1017,
  mdsReportBadBlock = 6001,
  mdsRenewLease = 6002,
};

// Goes first in a concrete class. It implements the pure virtual className by turning the macro
// argument into a string, and declares the static creator, which needs a definition for each class
// that uses the macro. It also leaves the access level at public, which is why the constructors
// and setters after it need no label of their own.
#define KELM_CLASS_NAME(Name)                                                                              \
public:                                                                                                    \
  const char* className() const override { return #Name; }                                              \
  static PacketPtr create();

// ---- login and system ----

class COc2mdsRequestLoginMessage : public CMessage {
  KELM_CLASS_NAME(COc2mdsRequestLoginMessage)
  explicit COc2mdsRequestLoginMessage(uint32_t seq);
  void setClientname(const std::string& v) { m_clientname = v; }
  // The user is identified by a 32-bit number here, while client name and password are strings.
  void setUsername(uint32_t v) { m_username = v; }
  void setPassword(const std::string& v) { m_password = v; }
  const std::string& getClientname() const { return m_clientname; }
  uint32_t getUsername() const { return m_username; }
  const std::string& getPassword() const { return m_password; }

protected:
  // Depends on the two strings, so the result changes when a setter stores a text of another
  // length.
  uint64_t bodySize() const override;
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;
  // Affects only the printed first line, not the bytes on the wire.
  bool commaAfterType() const override { return false; }

private:
  std::string m_clientname;
  uint32_t m_username = 0;
  std::string m_password;
};

// The three strings and the layout list follow the 5-byte error prefix, so isError and
// getErrorCode come from CResponseMessage.
class CResOc2mdsRequestLoginMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2mdsRequestLoginMessage)
  CResOc2mdsRequestLoginMessage();
  const std::string& getEncryptType() const { return m_encryptType; }
  const std::string& getRealm() const { return m_realm; }
  const std::string& getRandom() const { return m_random; }
  // Copies the whole list and replaces whatever the caller's vector held. The string getters above
  // return references instead, which stay valid only as long as this message does.
  void getEcLayouts(std::vector<ShortTriple>& out) const { out = m_layouts; }
  void setEncryptType(const std::string& v) { m_encryptType = v; }
  void setRealm(const std::string& v) { m_realm = v; }
  void setRandom(const std::string& v) { m_random = v; }
  void setEcLayouts(const std::vector<ShortTriple>& v) { m_layouts = v; }

protected:
  // Counts only what follows the prefix; CResponseMessage::bodySize adds the 5 bytes for the
  // failed flag and error code. Counting them here as well would make the body length 5 too large.
  uint64_t restSize() const override;
  bool encodeRest(CSerializer& s) const override;
  bool decodeRest(CSerializer& s) override;
  void printFields(std::string& out) const override;
  bool commaAfterType() const override { return false; }

private:
  std::string m_encryptType;
  std::string m_realm;
  std::string m_random;
  std::vector<ShortTriple> m_layouts;
};

// Needs no initLength call or field methods: CEmptyMessage reports a size of 0 and its encode and
// decode steps succeed without touching the serializer.
class COc2mdsHeartBeatMessage : public CEmptyMessage {
  KELM_CLASS_NAME(COc2mdsHeartBeatMessage)
  explicit COc2mdsHeartBeatMessage(uint32_t seq) : CEmptyMessage(pktRequest, mdsHeartBeat, seq) {}
};

// Derives from CEmptyMessage and not from CResponseMessage, so this answer has no failed flag or
// error code; its arrival is the whole message. It is built with sequence 0, as the prefixed
// responses are.
class CResOc2mdsHeartBeatMessage : public CEmptyMessage {
  KELM_CLASS_NAME(CResOc2mdsHeartBeatMessage)
  CResOc2mdsHeartBeatMessage() : CEmptyMessage(pktResponse, mdsHeartBeat, 0) {}
};

// Uses packet type pktNotify instead of pktRequest, and this header declares no response class for
// mdsRenewLease.
class COc2mdsRenewLeaseNotify : public CEmptyMessage {
  KELM_CLASS_NAME(COc2mdsRenewLeaseNotify)
  explicit COc2mdsRenewLeaseNotify(uint32_t seq) : CEmptyMessage(pktNotify, mdsRenewLease, seq) {}
};

class COc2mdsGetSystemStatMessage : public CEmptyMessage {
  KELM_CLASS_NAME(COc2mdsGetSystemStatMessage)
  explicit COc2mdsGetSystemStatMessage(uint32_t seq) : CEmptyMessage(pktRequest, mdsGetSystemStat, seq) {}
};

// The statistics are public members that are read directly, without getters. They hold zeros and
// an empty string until something fills them.
class CResOc2mdsGetSystemStatMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2mdsGetSystemStatMessage)
  CResOc2mdsGetSystemStatMessage();
  uint32_t m_total_nodes = 0;
  uint32_t m_total_clients = 0;
  uint32_t m_cur_write_files = 0;
  uint64_t m_total_files = 0;
  uint64_t m_total_space = 0;
  uint64_t m_space_left = 0;
  std::string m_mds_uuid;
  uint64_t m_reserved_capacity = 0;

protected:
  // The 44 fixed bytes are three u32 counters (12) and four u64 values (32); the uuid string adds
  // its own encoded size. With the error prefix the body is 49 bytes plus the string. A new field
  // must be added here as well as in encodeRest and decodeRest.
  uint64_t restSize() const override { return 44 + CSerializer::stringSize(m_mds_uuid); }
  bool encodeRest(CSerializer& s) const override;
  bool decodeRest(CSerializer& s) override;
  void printFields(std::string& out) const override;
};

class COc2mdsGetSupportECMessage : public CEmptyMessage {
  KELM_CLASS_NAME(COc2mdsGetSupportECMessage)
  explicit COc2mdsGetSupportECMessage(uint32_t seq) : CEmptyMessage(pktRequest, mdsGetSupportEC, seq) {}
  // Replaces the complete print step of CMessage, not just printFields, so changes to the common
  // print format do not reach this class by themselves.
  void print() override;

protected:
  bool commaAfterType() const override { return false; }
};

// A bare list of layouts: no response prefix on the wire.
class CResOc2mdsGetSupportECMessage : public CMessage {
  // Derives straight from CMessage, since CResponseMessage would expect the 5 prefix bytes before
  // the list and misread the first bytes of the layouts.
  KELM_CLASS_NAME(CResOc2mdsGetSupportECMessage)
  CResOc2mdsGetSupportECMessage();
  uint8_t isError() const { return m_failed; }
  int32_t getErrorCode() const { return m_errorCode; }
  void getEcLayouts(std::vector<ShortTriple>& out) const { out = m_layouts; }
  void setEcLayouts(const std::vector<ShortTriple>& v) { m_layouts = v; }
  void print() override;

protected:
  // Size, writer and reader all work on the same m_layouts, so the three must change together if a
  // field is ever added to this body.
  uint64_t bodySize() const override { return listSize(m_layouts); }
  bool encodeFields(CSerializer& s) const override { return encodeList(s, m_layouts); }
  bool decodeFields(CSerializer& s) override { return decodeList(s, m_layouts); }
  bool commaAfterType() const override { return false; }

private:
  // These two do not come from the wire: decodeFields reads only the layout list. The accessors
  // have the same names as those in CResponseMessage, but this class is not one, so code handling
  // responses through that base cannot take it.
  uint8_t m_failed = 0;
  int32_t m_errorCode = 0;
  std::vector<ShortTriple> m_layouts;
};

// A notify with a body: one type value that applies to the whole report, followed by a list of
// blocks.
class COc2mdsReportBadBlockNofity : public CMessage {
  KELM_CLASS_NAME(COc2mdsReportBadBlockNofity)
  explicit COc2mdsReportBadBlockNofity(uint32_t seq);
  void setBadType(uint32_t v) { m_badType = v; }
  // Replaces the stored list and does not append, so all blocks of one report have to be passed in
  // a single call.
  void setBadBlocks(const std::vector<BadBlockInfo>& v) { m_badBlocks = v; }
  uint32_t getBadType() const { return m_badType; }
  const std::vector<BadBlockInfo>& getBadBlocks() const { return m_badBlocks; }

protected:
  // The 4 bytes are the u32 bad type; listSize accounts for the block list.
  uint64_t bodySize() const override { return 4 + listSize(m_badBlocks); }
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  uint32_t m_badType = 0;
  std::vector<BadBlockInfo> m_badBlocks;
};

// ---- buckets ----

// Requests whose body is one u64.
class CU64RequestMessage : public CMessage {
public:
  // initLength is virtual dispatch inside a constructor, so it sees this class's bodySize and
  // stores 8. That is right for subclasses that only rename the value; one that adds fields must
  // override bodySize and call initLength again in its own constructor.
  CU64RequestMessage(uint16_t cmd, uint32_t seq) : CMessage(pktRequest, cmd, seq) { initLength(); }

protected:
  uint64_t bodySize() const override { return 8; }
  // The serializer returns 0 on success, so the comparison turns its status into the
  // true-on-success result that CMessage expects.
  bool encodeFields(CSerializer& s) const override { return s.writeU64(m_value) == 0; }
  bool decodeFields(CSerializer& s) override { return s.readU64(m_value) == 0; }
  // Protected so that subclasses can offer it under a fitting name: a bucket id in the bucket
  // requests, a file id in COc2mdsGetObjectCollectionInfoMessage.
  uint64_t m_value = 0;
};

// The request carries no parameters at all; the bucket id is found in the response.
class COc2mdsCreateObjectBucketMessage : public CEmptyMessage {
  KELM_CLASS_NAME(COc2mdsCreateObjectBucketMessage)
  explicit COc2mdsCreateObjectBucketMessage(uint32_t seq) : CEmptyMessage(pktRequest, mdsCreateObjectBucket, seq) {}
};

// Check isError before using the bucket id: 0 is also the value of a message that was never
// filled.
class CResOc2mdsCreateObjectBucketMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2mdsCreateObjectBucketMessage)
  CResOc2mdsCreateObjectBucketMessage() : CResponseMessage(mdsCreateObjectBucket) { initLength(); }
  uint64_t getBucketId() const { return m_bucketId; }
  void setBucketId(uint64_t v) { m_bucketId = v; }

protected:
  // One u64 after the prefix, which makes a body of 5 + 8 = 13 bytes.
  uint64_t restSize() const override { return 8; }
  bool encodeRest(CSerializer& s) const override { return s.writeU64(m_bucketId) == 0; }
  bool decodeRest(CSerializer& s) override { return s.readU64(m_bucketId) == 0; }
  void printFields(std::string& out) const override;

private:
  uint64_t m_bucketId = 0;
};

// The id lives in the base's m_value, so size, encoding and decoding are inherited and only the
// printed text is specific to this class.
class COc2mdsRemoveObjectBucketMessage : public CU64RequestMessage {
  KELM_CLASS_NAME(COc2mdsRemoveObjectBucketMessage)
  explicit COc2mdsRemoveObjectBucketMessage(uint32_t seq) : CU64RequestMessage(mdsRemoveObjectBucket, seq) {}
  void setBucketId(uint64_t v) { m_value = v; }
  uint64_t getBucketId() const { return m_value; }

protected:
  void printFields(std::string& out) const override;
};

// Same body as the remove request; only the command code tells the two apart on the wire, so the
// constructor must pass the right one.
class COc2mdsFindObjectBucketMessage : public CU64RequestMessage {
  KELM_CLASS_NAME(COc2mdsFindObjectBucketMessage)
  explicit COc2mdsFindObjectBucketMessage(uint32_t seq) : CU64RequestMessage(mdsFindObjectBucket, seq) {}
  void setBucketId(uint64_t v) { m_value = v; }
  uint64_t getBucketId() const { return m_value; }

protected:
  void printFields(std::string& out) const override;
};

// Prints its status under printOnFailure, while the find and set-capacity answers use printAlways.
// The mode changes only the printed text; the body is the 5-byte prefix in each case.
class CResOc2mdsRemoveObjectBucketMessage : public CStatusResponse {
  KELM_CLASS_NAME(CResOc2mdsRemoveObjectBucketMessage)
  CResOc2mdsRemoveObjectBucketMessage() : CStatusResponse(mdsRemoveObjectBucket, printOnFailure) {}
};

class CResOc2mdsFindObjectBucketMessage : public CStatusResponse {
  KELM_CLASS_NAME(CResOc2mdsFindObjectBucketMessage)
  CResOc2mdsFindObjectBucketMessage() : CStatusResponse(mdsFindObjectBucket, printAlways) {}
};

class CResOc2mdsSetObjectBucketCapacityMessage : public CStatusResponse {
  KELM_CLASS_NAME(CResOc2mdsSetObjectBucketCapacityMessage)
  CResOc2mdsSetObjectBucketCapacityMessage() : CStatusResponse(mdsSetObjectBucketCapacity, printAlways) {}
};

// The two values are public members as well as available through getters, so a sender can assign
// them directly before encoding.
class CResOc2mdsGetObjectBucketCapacityMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2mdsGetObjectBucketCapacityMessage)
  CResOc2mdsGetObjectBucketCapacityMessage() : CResponseMessage(mdsGetObjectBucketCapacity) { initLength(); }
  uint64_t m_capacity = 0;
  uint64_t m_used_capacity = 0;
  uint64_t getCapacity() const { return m_capacity; }
  uint64_t getUsedCapacity() const { return m_used_capacity; }

protected:
  // Two u64 values, giving a body of 5 + 16 = 21 bytes.
  uint64_t restSize() const override { return 16; }
  // Capacity goes first, then the used amount, and the && stops at the first failed write.
  // decodeRest must keep the same order: both are u64, so a swap would still decode without an
  // error and exchange the two numbers.
  bool encodeRest(CSerializer& s) const override { return s.writeU64(m_capacity) == 0 && s.writeU64(m_used_capacity) == 0; }
  bool decodeRest(CSerializer& s) override { return s.readU64(m_capacity) == 0 && s.readU64(m_used_capacity) == 0; }
  void printFields(std::string& out) const override;
};

// ---- collections and storage ----

// CreateObjectCollection and AllocContainer requests: bucket id, type, rule.
class CCollectionRequestMessage : public CMessage {
public:
  // Stores the body length for the subclasses too, as neither of them changes bodySize.
  CCollectionRequestMessage(uint16_t cmd, uint32_t seq) : CMessage(pktRequest, cmd, seq) { initLength(); }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setCollectionType(uint8_t v) { m_type = v; }
  void setRule(uint16_t v) { m_rule = v; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint8_t getCollectionType() const { return m_type; }
  uint16_t getRule() const { return m_rule; }

protected:
  // 8 bytes of bucket id, 1 of type and 2 of rule. The sum is of the wire fields, not of sizeof,
  // which could include padding.
  uint64_t bodySize() const override { return 11; }
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  uint64_t m_bucketId = 0;
  uint8_t m_type = 0;
  uint16_t m_rule = 0;
};

// Differs from COc2mdsAllocContainerMessage only in command code and class name; a field added to
// the shared base changes both requests.
class COc2mdsCreateObjectCollectionMessage : public CCollectionRequestMessage {
  KELM_CLASS_NAME(COc2mdsCreateObjectCollectionMessage)
  explicit COc2mdsCreateObjectCollectionMessage(uint32_t seq)
      : CCollectionRequestMessage(mdsCreateObjectCollection, seq) {}
};

class COc2mdsAllocContainerMessage : public CCollectionRequestMessage {
  KELM_CLASS_NAME(COc2mdsAllocContainerMessage)
  explicit COc2mdsAllocContainerMessage(uint32_t seq) : CCollectionRequestMessage(mdsAllocContainer, seq) {}
};

// Serves as the answer to collection creation and as the base of the container answer, which
// appends a field to the same layout.
class CResOc2mdsCreateObjectCollectionMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2mdsCreateObjectCollectionMessage)
  CResOc2mdsCreateObjectCollectionMessage() : CResOc2mdsCreateObjectCollectionMessage(mdsCreateObjectCollection) {}
  uint8_t m_familyIndex = 0;
  uint8_t m_clusterId = 0;
  uint8_t m_fileType = 0;
  uint64_t m_fileId = 0;
  uint8_t m_dataNum = 0;
  uint8_t m_parityNum = 0;
  // Starts at 1 while the other fields start at 0, so a message that was never filled reports an
  // EC type of 1.
  uint8_t m_ecType = 1;
  uint32_t m_pieceType = 0;
  uint32_t m_objectSize = 0;
  uint64_t getFileId() const { return m_fileId; }
  uint8_t getDataNum() const { return m_dataNum; }
  uint8_t getParityNum() const { return m_parityNum; }
  uint8_t getEcType() const { return m_ecType; }
  uint32_t getPieceType() const { return m_pieceType; }
  uint32_t getObjectSize() const { return m_objectSize; }

protected:
  // Lets a subclass reuse these fields under its own command. It has to pass the command up
  // because CResponseMessage takes it at construction; the public constructor delegates here with
  // mdsCreateObjectCollection.
  explicit CResOc2mdsCreateObjectCollectionMessage(uint16_t cmd) : CResponseMessage(cmd) { initLength(); }
  // Six single bytes (6), the u64 file id (8) and two u32 values (8) make 22, so the body is 27
  // bytes with the prefix.
  uint64_t restSize() const override { return 22; }
  bool encodeRest(CSerializer& s) const override;
  bool decodeRest(CSerializer& s) override;
  void printFields(std::string& out) const override;
  // The lines a container answer prints too, before its own last line.
  void printLayout(std::string& out) const;
};

// The second initLength call in the constructor is needed. While the base constructor runs,
// virtual calls still reach the base's restSize, so it stores 5 + 22 = 27; only in this
// constructor's body does the override apply and give 5 + 30 = 35. Without the call the header
// would be 8 bytes short.
class CResOc2mdsAllocContainerMessage : public CResOc2mdsCreateObjectCollectionMessage {
  KELM_CLASS_NAME(CResOc2mdsAllocContainerMessage)
  CResOc2mdsAllocContainerMessage() : CResOc2mdsCreateObjectCollectionMessage(mdsAllocContainer) { initLength(); }
  uint64_t m_containerLength = 0;
  uint64_t getContainerLength() const { return m_containerLength; }

protected:
  // The 22 bytes of the base plus the u64 container length. A change to the base layout must be
  // repeated in this number, since it is not derived from the base.
  uint64_t restSize() const override { return 30; }
  bool encodeRest(CSerializer& s) const override;
  bool decodeRest(CSerializer& s) override;
  void printFields(std::string& out) const override;
};

// Names the file, the offset and the bucket, with a list of nodes to exclude that may stay empty.
class COc2mdsAllocStorageMessage : public CMessage {
  KELM_CLASS_NAME(COc2mdsAllocStorageMessage)
  explicit COc2mdsAllocStorageMessage(uint32_t seq);
  void setFileId(uint64_t v) { m_fileId = v; }
  void setOffset(uint64_t v) { m_offset = v; }
  void setBucketId(uint64_t v) { m_bucketId = v; }
  // Overwrites the earlier list, so a caller that gathers nodes over several attempts must pass
  // the full set each time.
  void setExcludeNodes(const std::vector<NodeAddress>& v) { m_exclude = v; }
  uint64_t getFileId() const { return m_fileId; }
  uint64_t getOffset() const { return m_offset; }
  uint64_t getBucketId() const { return m_bucketId; }
  const std::vector<NodeAddress>& getExcludeNodes() const { return m_exclude; }

protected:
  // Three u64 values take 24 bytes; the rest depends on the exclude list at the time of the call.
  uint64_t bodySize() const override { return 24 + listSize(m_exclude); }
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  uint64_t m_fileId = 0;
  uint64_t m_offset = 0;
  uint64_t m_bucketId = 0;
  std::vector<NodeAddress> m_exclude;
};

class CResOc2mdsAllocStorageMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2mdsAllocStorageMessage)
  CResOc2mdsAllocStorageMessage() : CResponseMessage(mdsAllocStorage) { initLength(); }
  // Hands out a copy, so the caller may keep it after the message is gone.
  void getObjectInfo(ObjectInfo& out) const { out = m_object; }
  void setObjectInfo(const ObjectInfo& v) { m_object = v; }

protected:
  // Worked out from the object held at that moment. The length stored by the constructor is that
  // of a default ObjectInfo, before setObjectInfo or decoding gives it content.
  uint64_t restSize() const override { return m_object.size(); }
  bool encodeRest(CSerializer& s) const override { return m_object.encode(s); }
  bool decodeRest(CSerializer& s) override { return m_object.decode(s); }
  void printFields(std::string& out) const override;

private:
  ObjectInfo m_object;
};

class COc2mdsGetObjectLocationsMessage : public CMessage {
  KELM_CLASS_NAME(COc2mdsGetObjectLocationsMessage)
  explicit COc2mdsGetObjectLocationsMessage(uint32_t seq);
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setFileId(uint64_t v) { m_fileId = v; }
  // Offset and length are set together, so a request cannot end up with a new offset and a stale
  // length. Both are signed and are stored unchecked, so negative values pass through.
  void setRange(int64_t offsetOfFile, int64_t hopeLength) {
    m_offsetOfFile = offsetOfFile;
    m_hopeLength = hopeLength;
  }
  // Any non-zero input becomes 1, for example 5 is stored as 1, so a value set here is sent as
  // exactly 0 or 1.
  void setIsFirst(uint8_t v) { m_isFirst = v != 0 ? 1 : 0; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint64_t getFileId() const { return m_fileId; }
  int64_t getOffsetOfFile() const { return m_offsetOfFile; }
  int64_t getHopeLength() const { return m_hopeLength; }
  uint8_t getIsFirst() const { return m_isFirst; }

protected:
  // Four 8-byte values and the one-byte flag: 4 * 8 + 1 = 33.
  uint64_t bodySize() const override { return 33; }
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  uint64_t m_bucketId = 0;
  uint64_t m_fileId = 0;
  int64_t m_offsetOfFile = 0;
  int64_t m_hopeLength = 0;
  uint8_t m_isFirst = 0;
};

// The layout fields apply to the answer as a whole, while the locations form a nested record with
// its own size.
class CResOc2mdsGetObjectLocationsMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2mdsGetObjectLocationsMessage)
  CResOc2mdsGetObjectLocationsMessage() : CResponseMessage(mdsGetObjectLocations) { initLength(); }
  uint8_t m_dataNum = 0;
  uint8_t m_parityNum = 0;
  uint32_t m_pieceSize = 0;
  uint32_t m_objectSize = 0;
  uint8_t m_fileType = 0;
  FileObjects m_locations;
  // Copies the complete set of locations; m_locations is public, so a caller that only reads can
  // use it in place.
  void getObjectLocations(FileObjects& out) const { out = m_locations; }

protected:
  // Two single bytes, two u32 values and the file type byte make 1 + 1 + 4 + 4 + 1 = 11; the
  // locations follow with a size of their own.
  uint64_t restSize() const override { return 11 + m_locations.size(); }
  bool encodeRest(CSerializer& s) const override;
  bool decodeRest(CSerializer& s) override;
  void printFields(std::string& out) const override;
};

class COc2mdsCloseObjectCollectionMessage : public CMessage {
  KELM_CLASS_NAME(COc2mdsCloseObjectCollectionMessage)
  explicit COc2mdsCloseObjectCollectionMessage(uint32_t seq);
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setFileId(uint64_t v) { m_fileId = v; }
  // The length is a signed 64-bit value, unlike the unsigned ids beside it, and is stored without
  // a range check.
  void setFileLength(int64_t v) { m_fileLength = v; }
  void setLastObjectId(uint16_t v) { m_lastObjectId = v; }
  void setFileMode(uint16_t v) { m_fileMode = v; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint64_t getFileId() const { return m_fileId; }
  int64_t getFileLength() const { return m_fileLength; }
  uint16_t getLastObjectId() const { return m_lastObjectId; }
  uint16_t getFileMode() const { return m_fileMode; }

protected:
  // Three 8-byte values and two 2-byte values: 24 + 4 = 28.
  uint64_t bodySize() const override { return 28; }
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  uint64_t m_bucketId = 0;
  uint64_t m_fileId = 0;
  int64_t m_fileLength = 0;
  uint16_t m_lastObjectId = 0;
  uint16_t m_fileMode = 0;
};

// Carries nothing beyond the prefix, so the outcome of the close is known only from isError and
// getErrorCode.
class CResOc2mdsCloseObjectCollectionMessage : public CStatusResponse {
  KELM_CLASS_NAME(CResOc2mdsCloseObjectCollectionMessage)
  CResOc2mdsCloseObjectCollectionMessage() : CStatusResponse(mdsCloseObjectCollection, printAlways) {}
};

// The bucket goes before the file on the wire, although the printed line names the file first.
class COc2mdsDeleteObjectCollectionMessage : public CMessage {
  KELM_CLASS_NAME(COc2mdsDeleteObjectCollectionMessage)
  explicit COc2mdsDeleteObjectCollectionMessage(uint32_t seq);
  void setBucketId(uint64_t v) { m_bucketId = v; }
  void setFileId(uint64_t v) { m_fileId = v; }
  uint64_t getBucketId() const { return m_bucketId; }
  uint64_t getFileId() const { return m_fileId; }

protected:
  uint64_t bodySize() const override { return 16; }
  // Both ids are u64, so exchanging them here or in decodeFields would keep the 16-byte size and
  // raise no error, yet name the wrong bucket and file.
  bool encodeFields(CSerializer& s) const override { return s.writeU64(m_bucketId) == 0 && s.writeU64(m_fileId) == 0; }
  bool decodeFields(CSerializer& s) override { return s.readU64(m_bucketId) == 0 && s.readU64(m_fileId) == 0; }
  void printFields(std::string& out) const override;

private:
  uint64_t m_bucketId = 0;
  uint64_t m_fileId = 0;
};

class CResOc2mdsDeleteObjectCollectionMessage : public CStatusResponse {
  KELM_CLASS_NAME(CResOc2mdsDeleteObjectCollectionMessage)
  CResOc2mdsDeleteObjectCollectionMessage() : CStatusResponse(mdsDeleteObjectCollection, printAlways) {}
};

// Here the single u64 of the base holds a file id, not a bucket id as in the bucket requests; the
// request names no bucket.
class COc2mdsGetObjectCollectionInfoMessage : public CU64RequestMessage {
  KELM_CLASS_NAME(COc2mdsGetObjectCollectionInfoMessage)
  explicit COc2mdsGetObjectCollectionInfoMessage(uint32_t seq)
      : CU64RequestMessage(mdsGetObjectCollectionInfo, seq) {}
  void setFileId(uint64_t v) { m_value = v; }
  uint64_t getFileId() const { return m_value; }

protected:
  void printFields(std::string& out) const override;
  bool commaAfterType() const override { return false; }
};

class CResOc2mdsGetObjectCollectionInfoMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2mdsGetObjectCollectionInfoMessage)
  CResOc2mdsGetObjectCollectionInfoMessage() : CResponseMessage(mdsGetObjectCollectionInfo) { initLength(); }
  // Copies the attributes out. Check isError first, because a message that was never filled hands
  // out a default FileAttr.
  void getCollectionInfo(FileAttr& out) const { out = m_attr; }
  void setCollectionInfo(const FileAttr& v) { m_attr = v; }

protected:
  // FileAttr supplies size, writer and reader, so a field added there reaches this message without
  // changes here. The prefix is still added by the base's bodySize.
  uint64_t restSize() const override { return m_attr.size(); }
  bool encodeRest(CSerializer& s) const override { return m_attr.encode(s); }
  bool decodeRest(CSerializer& s) override { return m_attr.decode(s); }
  void printFields(std::string& out) const override;

private:
  FileAttr m_attr;
};

// Registers the creators of every metadata-server response (type 0x20).
void registerMdsResponses();

} // namespace Kelm
} // namespace Orvex

#endif
