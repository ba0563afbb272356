/*
 * Supplies filled messages for tests, and empty ones of the same classes by name. buildSamples
 * creates each message on the heap, sets its fields and keeps it in a map under its class name;
 * emptyMessage takes such a name and returns a new, unfilled object to decode into. The values are
 * constants or computed from loop counters, with no clock or random source, so repeated calls
 * describe the same contents. A class added to the map needs a line in emptyMessage as well, or
 * its name finds nothing there.
 */
#include "samples.h"

using namespace Orvex::Kelm;

namespace {

NodeAddress node(const char* addr, uint32_t port, const char* storage) {
  NodeAddress n;
  n.addr = addr;
  n.port = port;
  n.storageId = storage;
  return n;
}

ObjectInfo object(uint16_t id, int blocks) {
  ObjectInfo o;
  o.fileId = 0x1122334455667788ull;
  o.objectId = id;
  o.blockNum = uint8_t(blocks);
  // Steps of 4 GiB, so any id above 0 gives an offset that no longer fits in 32 bits; id 3 gives
  // 0x300000000. The 64-bit literal keeps the product from overflowing.
  o.offsetOfFile = 0x100000000ull * id;
  o.objectSize = 67108864;
  o.status = 0xFE;
  o.dataNum = 4;
  o.parityNum = 2;
  o.ECType = 1;
  o.pieceSize = 65536;
  for (int i = 0; i < blocks; ++i) {
    BlockLocation b;
    b.blockId = uint8_t(i);
    b.status = 1;
    std::string addr = "10.0.0." + std::to_string(i + 1);
    std::string storage = "ds-" + std::to_string(i);
    b.node = node(addr.c_str(), uint32_t(9000 + i), storage.c_str());
    o.blocks.push_back(b);
  }
  return o;
}

// The bytes of the file id run from 01 to 08, so a wrong byte order shows at once: sent low byte
// first, the id starts with 08.
BlockId block() {
  BlockId b;
  b.fileId = 0x0102030405060708ull;
  b.objectId = 0x0A0B;
  b.blockId = 5;
  return b;
}

std::vector<ShortTriple> layouts() {
  ShortTriple a;
  a.first = 4;
  a.second = 2;
  a.third = 7;
  ShortTriple b;
  b.first = 8;
  b.second = 3;
  // All 16 bits set: a reader that takes this as a signed 16-bit value would get -1.
  b.third = 0xFFFF;
  return {a, b};
}

// Hands the message over to the map and returns the raw pointer for further setters; that pointer
// is good only while the map's entry holds the message. The sequence number given here replaces
// the one from the constructor. A second message of the same class would take the place of the
// first, so each class can appear once.
template <class T>
T* add(std::map<std::string, PacketPtr>& out, T* msg, uint32_t seq) {
  msg->setSeq(seq);
  out[msg->className()] = PacketPtr(msg);
  return msg;
}

// Static, so the pointer is still good after buildSamples returns with the message not yet
// encoded. Later calls write the same values again. The bytes count up and wrap at 256: index 300
// holds 44.
const uint8_t* writeData() {
  static uint8_t data[1024];
  for (int i = 0; i < 1024; ++i) {
    data[i] = uint8_t(i);
  }
  return data;
}

// Also static, for the same reason. Steps of 7 that wrap at 256: index 37 holds 259 - 256 = 3.
const uint8_t* readData() {
  static uint8_t data[300];
  for (int i = 0; i < 300; ++i) {
    data[i] = uint8_t(i * 7);
  }
  return data;
}

} // namespace

// A request and its answer share a sequence number. 13 and 16 have only the message sent by the
// client, 20 and 21 only the answer. The messages are returned unencoded, so a caller may still
// change them.
std::map<std::string, PacketPtr> buildSamples() {
  std::map<std::string, PacketPtr> out;

  auto* login = add(out, new COc2mdsRequestLoginMessage(0), 11);
  login->setClientname("user_host_42_17000000001234_7");
  login->setUsername(1001);
  login->setPassword("9fbe2ffdb6bf8ba1");
  auto* loginRes = add(out, new CResOc2mdsRequestLoginMessage, 11);
  loginRes->setEncryptType("md5");
  loginRes->setRealm("kelm");
  loginRes->setRandom("r4nd0m");
  loginRes->setEcLayouts(layouts());
  add(out, new COc2mdsHeartBeatMessage(0), 12);
  add(out, new CResOc2mdsHeartBeatMessage, 12);
  add(out, new COc2mdsRenewLeaseNotify(0), 13);
  add(out, new COc2mdsGetSystemStatMessage(0), 14);
  auto* stat = add(out, new CResOc2mdsGetSystemStatMessage, 14);
  stat->m_total_nodes = 12;
  stat->m_total_clients = 3;
  stat->m_cur_write_files = 2;
  // Too large for 32 bits, so a field cut short on the way would not come back equal.
  stat->m_total_files = 123456789012ull;
  stat->m_total_space = 1ull << 50;
  // Bits in both the upper and the lower half, so losing either one changes the value.
  stat->m_space_left = (1ull << 49) + 5;
  stat->m_mds_uuid = "6e1f2a90-mds";
  stat->m_reserved_capacity = 1ull << 40;
  add(out, new COc2mdsGetSupportECMessage(0), 15);
  add(out, new CResOc2mdsGetSupportECMessage, 15)->setEcLayouts(layouts());
  auto* bad = add(out, new COc2mdsReportBadBlockNofity(0), 16);
  bad->setBadType(1);
  BadBlockInfo b1;
  b1.block = block();
  b1.objectOffsetOfFile = 1ull << 33;
  b1.blockUsedSize = 4096;
  // The second record leaves its block number and object offset as constructed, next to a first
  // record with all fields set.
  BadBlockInfo b2;
  b2.block.fileId = 9;
  b2.block.objectId = 1;
  b2.blockUsedSize = 1;
  bad->setBadBlocks({b1, b2});

  add(out, new COc2mdsCreateObjectBucketMessage(0), 17);
  add(out, new CResOc2mdsCreateObjectBucketMessage, 17)->setBucketId(0xAABBCCDD00112233ull);
  add(out, new COc2mdsRemoveObjectBucketMessage(0), 18)->setBucketId(77);
  // A failure answer: flag and error code are set, and no other field is.
  add(out, new CResOc2mdsRemoveObjectBucketMessage, 18)->setError(0xFF, -40016);
  add(out, new COc2mdsFindObjectBucketMessage(0), 19)->setBucketId(78);
  add(out, new CResOc2mdsFindObjectBucketMessage, 19)->setError(0xFF, -40015);
  add(out, new CResOc2mdsSetObjectBucketCapacityMessage, 20);
  auto* cap = add(out, new CResOc2mdsGetObjectBucketCapacityMessage, 21);
  cap->m_capacity = 1ull << 45;
  cap->m_used_capacity = 12345;

  auto* create = add(out, new COc2mdsCreateObjectCollectionMessage(0), 22);
  create->setBucketId(5);
  create->setRule(7);
  auto* createRes = add(out, new CResOc2mdsCreateObjectCollectionMessage, 22);
  createRes->m_familyIndex = 1;
  createRes->m_clusterId = 2;
  createRes->m_fileType = 3;
  createRes->m_fileId = 0x1122334455667788ull;
  createRes->m_dataNum = 4;
  createRes->m_parityNum = 2;
  createRes->m_pieceType = 65536;
  createRes->m_objectSize = 67108864;
  auto* cont = add(out, new COc2mdsAllocContainerMessage(0), 23);
  cont->setBucketId(6);
  cont->setCollectionType(1);
  // Two different bytes, so swapping them would give 0x0201.
  cont->setRule(0x0102);
  auto* contRes = add(out, new CResOc2mdsAllocContainerMessage, 23);
  contRes->m_familyIndex = 4;
  contRes->m_clusterId = 5;
  contRes->m_fileType = 2;
  contRes->m_fileId = 99;
  contRes->m_dataNum = 8;
  contRes->m_parityNum = 3;
  contRes->m_pieceType = 4096;
  contRes->m_objectSize = 1048576;
  contRes->m_containerLength = 1ull << 36;
  auto* alloc = add(out, new COc2mdsAllocStorageMessage(0), 24);
  alloc->setFileId(0x1122334455667788ull);
  alloc->setOffset(1ull << 32);
  alloc->setBucketId(5);
  // One address without a storage id and one IPv6 address with it, which covers an empty string
  // inside a list.
  alloc->setExcludeNodes({node("10.0.0.7", 9006, ""), node("fe80::1", 1, "ds-x")});
  add(out, new CResOc2mdsAllocStorageMessage, 24)->setObjectInfo(object(3, 3));
  auto* loc = add(out, new COc2mdsGetObjectLocationsMessage(0), 25);
  loc->setBucketId(5);
  loc->setFileId(0x1122334455667788ull);
  // A negative start next to an end of 4294967296. The cast is needed because shifting a 32-bit
  // int by 32 is undefined.
  loc->setRange(-1, int64_t(1) << 32);
  loc->setIsFirst(1);
  auto* locRes = add(out, new CResOc2mdsGetObjectLocationsMessage, 25);
  locRes->m_dataNum = 4;
  locRes->m_parityNum = 2;
  locRes->m_pieceSize = 65536;
  locRes->m_objectSize = 67108864;
  locRes->m_fileType = 1;
  locRes->m_locations.fileLength = 200000000;
  locRes->m_locations.underConstruction = 1;
  // The second object has no blocks, so an empty list is nested inside a filled one.
  locRes->m_locations.objects = {object(0, 2), object(1, 0)};
  auto* close = add(out, new COc2mdsCloseObjectCollectionMessage(0), 26);
  close->setBucketId(5);
  close->setFileId(0x1122334455667788ull);
  close->setFileLength(200000000);
  close->setLastObjectId(2);
  close->setFileMode(2);
  add(out, new CResOc2mdsCloseObjectCollectionMessage, 26);
  auto* del = add(out, new COc2mdsDeleteObjectCollectionMessage(0), 27);
  del->setBucketId(5);
  del->setFileId(0x8877665544332211ull);
  add(out, new CResOc2mdsDeleteObjectCollectionMessage, 27)->setError(0xFF, -40008);
  add(out, new COc2mdsGetObjectCollectionInfoMessage(0), 28)->setFileId(0x8877665544332211ull);
  FileAttr attr;
  attr.fileLength = 200000000;
  attr.modifyTime = 1700000100;
  attr.createTime = 1700000000;
  attr.isWriting = 1;
  attr.dataNum = 4;
  attr.parityNum = 2;
  add(out, new CResOc2mdsGetObjectCollectionInfoMessage, 28)->setCollectionInfo(attr);

  auto* prep = add(out, new COc2dnPrepareBlockMessage, 1);
  prep->setLayout(4, 2, 1, 65536);
  prep->setPushMode(2);
  prep->setObjectOffset(1ull << 26);
  prep->setBlockSize(1ull << 24);
  prep->setBlockIndex(block());
  prep->setDataNode("ds-3");
  // Six times the 65536 given to setLayout above.
  prep->setCurrentOffset(393216);
  add(out, new CResOc2dnPrepareBlockMessage, 1)->setError(0xFF, -70000);
  auto* write = add(out, new COc2dnWriteBlockMessage, 41);
  write->setBlockIndex(block());
  write->setData(writeData(), 1024, 131072, 0);
  static const uint8_t key[] = {'m', 'd', '5'};
  // C++ has no arrays of length zero, so one byte is declared and length 0 is passed below: the
  // value is present, with a valid pointer, but empty. Both arrays are static because the message
  // is encoded only after this function has returned.
  static const uint8_t value[1] = {0};
  write->setKeyValue(key, 3, value, 0);
  add(out, new CResOc2dnWriteBlockMessage, 41)->setEndOfFile(1);
  auto* read = add(out, new COc2dnReadBlockMessage, 42);
  read->setBlockIndex(block());
  read->setReadLength(65536);
  read->setStartOffset(131072);
  // 300 is 0x012C, so the length needs two bytes on the wire, 2C 01.
  add(out, new CResOc2dnReadBlockMessage, 42)->setData(readData(), 300);
  add(out, new COc2dnGetBlockInfoMessage(0), 43)->setBlockIndex(block());
  add(out, new CResOc2dnGetBlockInfoMessage, 43)->setNumBytes(16777216);
  add(out, new COc2dnHeartBeatMessage, 44);
  add(out, new CResOc2dnHeartBeatMessage, 44);
  return out;
}

// The name must match the class name letter for letter, as className() gives it for the map's
// keys. An unknown name returns an empty pointer, which the caller has to check before using it.
PacketPtr emptyMessage(const std::string& name) {
// Turns one class name into both the text to compare and the create() call, so the two cannot
// drift apart. The first match returns at once.
#define KELM_NAMED(Name)                                                                                   \
  if (name == #Name) {                                                                                     \
    return Name::create();                                                                                 \
  }
  KELM_NAMED(COc2mdsRequestLoginMessage)
  KELM_NAMED(CResOc2mdsRequestLoginMessage)
  KELM_NAMED(COc2mdsHeartBeatMessage)
  KELM_NAMED(CResOc2mdsHeartBeatMessage)
  KELM_NAMED(COc2mdsRenewLeaseNotify)
  KELM_NAMED(COc2mdsGetSystemStatMessage)
  KELM_NAMED(CResOc2mdsGetSystemStatMessage)
  KELM_NAMED(COc2mdsGetSupportECMessage)
  KELM_NAMED(CResOc2mdsGetSupportECMessage)
  KELM_NAMED(COc2mdsReportBadBlockNofity)
  KELM_NAMED(COc2mdsCreateObjectBucketMessage)
  KELM_NAMED(CResOc2mdsCreateObjectBucketMessage)
  KELM_NAMED(COc2mdsRemoveObjectBucketMessage)
  KELM_NAMED(CResOc2mdsRemoveObjectBucketMessage)
  KELM_NAMED(COc2mdsFindObjectBucketMessage)
  KELM_NAMED(CResOc2mdsFindObjectBucketMessage)
  KELM_NAMED(CResOc2mdsSetObjectBucketCapacityMessage)
  KELM_NAMED(CResOc2mdsGetObjectBucketCapacityMessage)
  KELM_NAMED(COc2mdsCreateObjectCollectionMessage)
  KELM_NAMED(CResOc2mdsCreateObjectCollectionMessage)
  KELM_NAMED(COc2mdsAllocContainerMessage)
  KELM_NAMED(CResOc2mdsAllocContainerMessage)
  KELM_NAMED(COc2mdsAllocStorageMessage)
  KELM_NAMED(CResOc2mdsAllocStorageMessage)
  KELM_NAMED(COc2mdsGetObjectLocationsMessage)
  KELM_NAMED(CResOc2mdsGetObjectLocationsMessage)
  KELM_NAMED(COc2mdsCloseObjectCollectionMessage)
  KELM_NAMED(CResOc2mdsCloseObjectCollectionMessage)
  KELM_NAMED(COc2mdsDeleteObjectCollectionMessage)
  KELM_NAMED(CResOc2mdsDeleteObjectCollectionMessage)
  KELM_NAMED(COc2mdsGetObjectCollectionInfoMessage)
  KELM_NAMED(CResOc2mdsGetObjectCollectionInfoMessage)
  KELM_NAMED(COc2dnPrepareBlockMessage)
  KELM_NAMED(CResOc2dnPrepareBlockMessage)
  KELM_NAMED(COc2dnWriteBlockMessage)
  KELM_NAMED(CResOc2dnWriteBlockMessage)
  KELM_NAMED(COc2dnReadBlockMessage)
  KELM_NAMED(CResOc2dnReadBlockMessage)
  KELM_NAMED(COc2dnGetBlockInfoMessage)
  KELM_NAMED(CResOc2dnGetBlockInfoMessage)
  KELM_NAMED(COc2dnHeartBeatMessage)
  KELM_NAMED(CResOc2dnHeartBeatMessage)
#undef KELM_NAMED
  return PacketPtr();
}
