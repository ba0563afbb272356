/*
 * Encodes, decodes and prints the records carried in message bodies. A record starts with a 32-bit
 * length that counts itself, and decoding skips whatever follows the known fields within that
 * length. Records nest, each inner one with a frame of its own, so an inner record can grow
 * without moving the outer fields. Three places must agree for a record: size(), the order in
 * encode() and the order in decode().
 */
#include "Protocol/Records.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace Orvex {
namespace Kelm {

void appendFormat(std::string& out, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had. A result of 2000 therefore appends
  // the 1023 characters that fit, and a negative one appends nothing.
  if (n > 0) {
    out.append(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
  }
}

namespace {

// Record frame: u32 total length, the fields, then whatever a newer peer appended.
template <class Fields>
bool decodeRecord(CSerializer& s, Fields fields) {
  // Taken before the length is read, because the length includes its own 4 bytes.
  uint64_t start = s.readPosition();
  uint32_t length;
  if (s.readU32(length) != 0) {
    return false;
  }
  if (!fields()) {
    return false;
  }
  // Nested records and strings count with all the bytes they took. If the known fields end after
  // 15 bytes and the length says 20, the last 5 are skipped; a length of 14 is refused.
  uint64_t used = s.readPosition() - start;
  if (length < used) {
    return false; // a length shorter than the known fields is broken, not a step backwards
  }
  return s.skip(int64_t(length - used));
}

} // namespace

bool BlockId::encode(CSerializer& s) const {
  return s.writeU32(size()) == 0 && s.writeU64(fileId) == 0 && s.writeU16(objectId) == 0 && s.writeU8(blockId) == 0;
}

bool BlockId::decode(CSerializer& s) {
  // The known part is 15 bytes: 4 for the length, 8, 2 and 1 for the fields. On failure the fields
  // read so far keep their new values.
  return decodeRecord(s, [&] { return s.readU64(fileId) == 0 && s.readU16(objectId) == 0 && s.readU8(blockId) == 0; });
}

void BlockId::print(std::string& out) const {
  appendFormat(out, "file id:%" PRIu64 " object id:%u block id:%u\n", fileId, unsigned(objectId), unsigned(blockId));
}

bool BadBlockInfo::encode(CSerializer& s) const {
  return s.writeU32(size()) == 0 && block.encode(s) && s.writeU64(objectOffsetOfFile) == 0 &&
         s.writeU32(blockUsedSize) == 0;
}

bool BadBlockInfo::decode(CSerializer& s) {
  return decodeRecord(s, [&] {
    // The inner decode() skips its own additions first, so objectOffsetOfFile is found even when
    // the block record has grown.
    return block.decode(s) && s.readU64(objectOffsetOfFile) == 0 && s.readU32(blockUsedSize) == 0;
  });
}

void BadBlockInfo::print(std::string& out) const {
  block.print(out);
  appendFormat(out, "object offset of file:%" PRIu64 " block used size:%u\n", objectOffsetOfFile, blockUsedSize);
}

uint32_t NodeAddress::size() const {
  // The 8 covers the length word and the port. The strings add what writeString() produces: 4
  // bytes for an empty one, or count, characters and a closing zero, which makes 8 bytes for
  // "abc".
  return uint32_t(8 + CSerializer::stringSize(addr) + CSerializer::stringSize(storageId));
}

bool NodeAddress::encode(CSerializer& s) const {
  // The port lies between the two strings, so its offset depends on the address and cannot be
  // fixed.
  return s.writeU32(size()) == 0 && s.writeString(addr) == 0 && s.writeU32(port) == 0 && s.writeString(storageId) == 0;
}

bool NodeAddress::decode(CSerializer& s) {
  return decodeRecord(s, [&] { return s.readString(addr) == 0 && s.readU32(port) == 0 && s.readString(storageId) == 0; });
}

void NodeAddress::print(std::string& out) const {
  appendFormat(out, "addr:%s port:%u storageId:%s\n", addr.c_str(), port, storageId.c_str());
}

bool BlockLocation::encode(CSerializer& s) const {
  // size() has to include the whole frame of the node, its length word as well, since
  // node.encode() writes that too.
  return s.writeU32(size()) == 0 && s.writeU8(blockId) == 0 && s.writeU8(status) == 0 && node.encode(s);
}

bool BlockLocation::decode(CSerializer& s) {
  return decodeRecord(s, [&] { return s.readU8(blockId) == 0 && s.readU8(status) == 0 && node.decode(s); });
}

void BlockLocation::print(std::string& out) const {
  appendFormat(out, "block id:%u block status:%u\n", unsigned(blockId), unsigned(status));
  node.print(out);
}

bool FileAttr::encode(CSerializer& s) const {
  // Here the modify time goes before the create time; FileEntry has them the other way round. Both
  // are 32-bit values, so a swapped order would decode without an error.
  return s.writeU32(size()) == 0 && s.writeU64(fileLength) == 0 && s.writeU32(modifyTime) == 0 &&
         s.writeU32(createTime) == 0 && s.writeU8(isWriting) == 0 && s.writeU8(dataNum) == 0 && s.writeU8(parityNum) == 0;
}

bool FileAttr::decode(CSerializer& s) {
  return decodeRecord(s, [&] {
    return s.readU64(fileLength) == 0 && s.readU32(modifyTime) == 0 && s.readU32(createTime) == 0 &&
           s.readU8(isWriting) == 0 && s.readU8(dataNum) == 0 && s.readU8(parityNum) == 0;
  });
}

void FileAttr::print(std::string& out) const {
  appendFormat(out, "file length:%" PRIu64 "modify time:%u" "create time:%u" "is writing :%u" "data num:%u" "parity num:%u\n",
               fileLength, modifyTime, createTime, unsigned(isWriting), unsigned(dataNum), unsigned(parityNum));
}

bool FileEntry::encode(CSerializer& s) const {
  return s.writeU32(size()) == 0 && s.writeString(fileName) == 0 && s.writeU64(fileLength) == 0 &&
         s.writeU32(createTime) == 0 && s.writeU32(modifyTime) == 0;
}

bool FileEntry::decode(CSerializer& s) {
  return decodeRecord(s, [&] {
    return s.readString(fileName) == 0 && s.readU64(fileLength) == 0 && s.readU32(createTime) == 0 &&
           s.readU32(modifyTime) == 0;
  });
}

void FileEntry::print(std::string& out) const {
  appendFormat(out, "file name:%s" "file length:%" PRIu64 "create time:%u" "modify time:%u\n", fileName.c_str(),
               fileLength, createTime, modifyTime);
}

bool ShortTriple::encode(CSerializer& s) const {
  // Takes 10 bytes: the length word and three 16-bit values.
  return s.writeU32(size()) == 0 && s.writeU16(first) == 0 && s.writeU16(second) == 0 && s.writeU16(third) == 0;
}

bool ShortTriple::decode(CSerializer& s) {
  return decodeRecord(s, [&] { return s.readU16(first) == 0 && s.readU16(second) == 0 && s.readU16(third) == 0; });
}

void ShortTriple::print(std::string& out) const {
  appendFormat(out, "%u %u %u\n", unsigned(first), unsigned(second), unsigned(third));
}

uint32_t ObjectInfo::size() const {
  // 39 is the fixed part: 4 for the length, 8 + 2 + 1 for the ids and block number, 8 + 8 for
  // offset and size, four single bytes and 4 for pieceSize. A new field must be added to this sum.
  return uint32_t(39 + listSize(blocks));
}

bool ObjectInfo::encode(CSerializer& s) const {
  return s.writeU32(size()) == 0 && s.writeU64(fileId) == 0 && s.writeU16(objectId) == 0 && s.writeU8(blockNum) == 0 &&
         s.writeU64(offsetOfFile) == 0 && s.writeU64(objectSize) == 0 && s.writeU8(status) == 0 &&
         s.writeU8(dataNum) == 0 && s.writeU8(parityNum) == 0 && s.writeU8(ECType) == 0 && s.writeU32(pieceSize) == 0 &&
         encodeList(s, blocks);
}

bool ObjectInfo::decode(CSerializer& s) {
  return decodeRecord(s, [&] {
    return s.readU64(fileId) == 0 && s.readU16(objectId) == 0 && s.readU8(blockNum) == 0 && s.readU64(offsetOfFile) == 0 &&
           s.readU64(objectSize) == 0 && s.readU8(status) == 0 && s.readU8(dataNum) == 0 && s.readU8(parityNum) == 0 &&
           s.readU8(ECType) == 0 && s.readU32(pieceSize) == 0 && decodeList(s, blocks);
  });
}

void ObjectInfo::print(std::string& out) const {
  // The status is shown as a signed byte, so 0xFF prints as -1, while the other byte fields print
  // unsigned.
  appendFormat(out,
               "file id:%" PRIu64 " object id:%u block num:%u offset of file:%" PRIu64 " object size:%" PRIu64
               " object status:%d file dataNum:%u file parityNum:%u file ECType:%u file pieceSize:%u\n",
               fileId, unsigned(objectId), unsigned(blockNum), offsetOfFile, objectSize, int(int8_t(status)),
               unsigned(dataNum), unsigned(parityNum), unsigned(ECType), pieceSize);
  if (blocks.empty()) {
    out += "iblock info:empty\n";
    return;
  }
  out += "iblock info:\n";
  for (const BlockLocation& b : blocks) {
    b.print(out);
  }
}

uint32_t FileObjects::size() const {
  // 13 is the length word, the 8-byte file length and the one-byte flag; listSize() must account
  // for all that encodeList() writes.
  return uint32_t(13 + listSize(objects));
}

bool FileObjects::encode(CSerializer& s) const {
  return s.writeU32(size()) == 0 && s.writeU64(fileLength) == 0 && s.writeU8(underConstruction) == 0 &&
         encodeList(s, objects);
}

bool FileObjects::decode(CSerializer& s) {
  return decodeRecord(s, [&] {
    // Every object decodes as a framed record inside this one, and its blocks are framed once
    // more, so extra bytes are skipped at the level where they were added.
    return s.readU64(fileLength) == 0 && s.readU8(underConstruction) == 0 && decodeList(s, objects);
  });
}

void FileObjects::print(std::string& out) const {
  appendFormat(out, "file length:%" PRIu64 " under construction:%u\n", fileLength, unsigned(underConstruction));
  for (const ObjectInfo& o : objects) {
    out += "object :\n";
    o.print(out);
  }
}

} // namespace Kelm
} // namespace Orvex
