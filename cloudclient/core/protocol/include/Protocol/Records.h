#ifndef ORVEX_KELM_RECORDS_H
#define ORVEX_KELM_RECORDS_H

#include "Protocol/Serializer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Orvex {
namespace Kelm {

// Shared records of message bodies. Each travels as a u32 total length (itself included) and
// its fields; a longer record from a newer peer has its tail skipped, a length shorter than the
// known fields or past the end of the body fails the decoding.

struct BlockId {
  uint64_t fileId = 0;
  uint16_t objectId = 0;
  uint8_t blockId = 0;

  uint32_t size() const { return 15; }
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
  bool operator==(const BlockId& o) const {
    return fileId == o.fileId && objectId == o.objectId && blockId == o.blockId;
  }
};

struct BadBlockInfo {
  BlockId block;
  uint64_t objectOffsetOfFile = 0;
  uint32_t blockUsedSize = 0;

  uint32_t size() const { return 31; }
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
};

struct NodeAddress {
  std::string addr;
  uint32_t port = 0;
  std::string storageId;

  uint32_t size() const;
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
};

struct BlockLocation {
  uint8_t blockId = 0;
  uint8_t status = 0;
  NodeAddress node;

  uint32_t size() const { return 6 + node.size(); }
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
};

struct FileAttr {
  uint64_t fileLength = 0;
  uint32_t modifyTime = 0;
  uint32_t createTime = 0;
  uint8_t isWriting = 0;
  uint8_t dataNum = 0;
  uint8_t parityNum = 0;

  uint32_t size() const { return 23; }
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
};

struct FileEntry {
  std::string fileName;
  uint64_t fileLength = 0;
  uint32_t createTime = 0;
  uint32_t modifyTime = 0;

  uint32_t size() const { return uint32_t(20 + CSerializer::stringSize(fileName)); }
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
};

struct ShortTriple {
  uint16_t first = 0;
  uint16_t second = 0;
  uint16_t third = 0;

  uint32_t size() const { return 10; }
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
};

struct ObjectInfo {
  uint64_t fileId = 0;
  uint16_t objectId = 0;
  uint8_t blockNum = 0;
  uint64_t offsetOfFile = 0;
  uint64_t objectSize = 0;
  uint8_t status = 0;
  uint8_t dataNum = 0;
  uint8_t parityNum = 0;
  uint8_t ECType = 0;
  uint32_t pieceSize = 0;
  std::vector<BlockLocation> blocks;

  uint32_t size() const;
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
};

struct FileObjects {
  uint64_t fileLength = 0;
  uint8_t underConstruction = 0;
  std::vector<ObjectInfo> objects;

  uint32_t size() const;
  bool encode(CSerializer& s) const;
  bool decode(CSerializer& s);
  void print(std::string& out) const;
};

// Lists: u32 count, then the elements.
template <class T>
uint64_t listSize(const std::vector<T>& list) {
  uint64_t n = 4;
  for (const T& e : list) {
    n += e.size();
  }
  return n;
}

template <class T>
bool encodeList(CSerializer& s, const std::vector<T>& list) {
  if (list.size() > 0xFFFFFFFFu || s.writeU32(uint32_t(list.size())) != 0) {
    return false;
  }
  for (const T& e : list) {
    if (!e.encode(s)) {
      return false;
    }
  }
  return true;
}

// Appends to list (not cleared first); a count below 1 yields nothing; the first element that
// fails ends the decoding with failure. Nothing is reserved from the count.
template <class T>
bool decodeList(CSerializer& s, std::vector<T>& list) {
  int32_t count;
  if (s.readI32(count) != 0) {
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    T e;
    if (!e.decode(s)) {
      return false;
    }
    list.push_back(std::move(e));
  }
  return true;
}

// Appends printf-style text.
void appendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace Kelm
} // namespace Orvex

#endif
