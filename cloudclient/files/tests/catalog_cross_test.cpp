// Catalog messages against the independent python3 codec, both ways.
#include "CatalogMessages.h"
#include "CodecPipe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace Orvex::Kelm;

namespace {

using cloudproto::fromHex;
using cloudproto::run;
using cloudproto::toHex;

// CATALOGPROTO_PY has to expand to something that can be appended to a std::string. The tests add
// a space and a subcommand to this prefix: " samples" alone, or " check " followed by a file path.
const std::string codec = std::string("python3 ") + CATALOGPROTO_PY;

// The create time goes before the modify time, so entry("cam-07/a.mp4", 10, 1, 2) was created at 1
// and modified at 2.
FileEntry entry(const std::string& name, uint64_t length, uint32_t c, uint32_t m) {
  FileEntry e;
  e.fileName = name;
  e.fileLength = length;
  e.createTime = c;
  e.modifyTime = m;
  return e;
}

// The map takes ownership through PacketPtr; the raw pointer returned is only for filling in
// fields and is good while that map entry stays. The key comes from className() and has to equal
// the name the python codec prints. A second message of the same class would replace the first.
template <class T>
T* make(std::map<std::string, PacketPtr>& out, uint32_t seq) {
  T* m = new T(seq);
  out[m->className()] = PacketPtr(m);
  return m;
}

// Responses are built without arguments, so the sequence number is set afterwards. The defaults
// describe success; a failure passes 0xFF with a negative code, as in 0xFF and -80005. Ownership
// and keys work as in make().
template <class T>
T* makeResponse(std::map<std::string, PacketPtr>& out, uint32_t seq, uint8_t failed = 0, int32_t code = 0) {
  T* m = new T();
  m->setSeq(seq);
  m->setError(failed, code);
  out[m->className()] = PacketPtr(m);
  return m;
}

// The same values as the python codec's samples.
std::map<std::string, PacketPtr> samples() {
  std::map<std::string, PacketPtr> s;
  auto* login = make<CFc2csLoginCatalogServiceMessage>(s, 1);
  login->setUserName("station01");
  login->setPassword("0123456789abcdef0123456789abcdef");
  auto* loginRsp = makeResponse<CResFc2csLoginCatalogServiceMessage>(s, 1);
  loginRsp->setEncryptType("md5");
  loginRsp->setRealm("kelm");
  loginRsp->setRandom("9a8b7c");
  loginRsp->setToken("tok-55aa");
  loginRsp->setAddr("10.1.2.3");
  loginRsp->setPort(9100);
  loginRsp->setUserId(42);
  make<CFc2csHeartBeatMessage>(s, 2);
  // This response is only a 16-byte header, so no error pair is set. Its key is written by hand
  // and has to match the python name exactly.
  s["CResFc2csHeartBeatMessage"] = PacketPtr(new CResFc2csHeartBeatMessage());
  s["CResFc2csHeartBeatMessage"]->setSeq(2);
  auto* cb = make<CFc2csCreateBucketMessage>(s, 3);
  cb->setBucketName("cam-07");
  // Eight different bytes, so a wrong byte order would show in the hex.
  cb->setBucketId(0x0102030405060708ull);
  makeResponse<CResFc2csCreateBucketMessage>(s, 3, 0xFF, -80005);
  make<CFc2csRemoveBucketMessage>(s, 4)->setBucketName("cam-07");
  makeResponse<CResFc2csRemoveBucketMessage>(s, 4, 0xFF, -80006);
  make<CFc2csFindBucketMessage>(s, 5)->setBucketName("abc");
  makeResponse<CResFc2csFindBucketMessage>(s, 5)->setBucketId(0xFEDCBA9876543210ull);
  auto* lb = make<CFc2csListBucketMessage>(s, 6);
  lb->setPageIndex(2);
  lb->setPageSize(50);
  // The empty name sits between two real ones on purpose: if the codecs disagreed on how an empty
  // string is written, "cam-07" would shift as well.
  makeResponse<CResFc2csListBucketMessage>(s, 6)->setBucketNameList({"a", "", "cam-07"});
  auto* cap = make<CFc2csSetBucketCapacityMessage>(s, 7);
  cap->setBucketName("cam-07");
  // The ull suffix is needed because shifting a plain int by 40 is undefined. The value does not
  // fit in 32 bits, so a truncated field would be noticed.
  cap->setCapacity(1ull << 40);
  makeResponse<CResFc2csSetBucketCapacityMessage>(s, 7);
  auto* priv = make<CFc2csSetBucketPrivilegeMessage>(s, 8);
  priv->setBucketName("cam-07");
  priv->setPrivilege(2);
  makeResponse<CResFc2csSetBucketPrivilegeMessage>(s, 8, 0xFF, -60009);
  make<CFc2csGetBucketInfoMessage>(s, 9)->setBucketName("cam-07");
  auto* gbi = makeResponse<CResFc2csGetBucketInfoMessage>(s, 9);
  gbi->setBucketName("cam-07");
  gbi->setBucketId(77);
  gbi->setCapacity(1ull << 40);
  gbi->setUsedCapacity(123456789);
  gbi->setOwnerId(42);
  gbi->setPrivilege(1);
  auto* cf = make<CFc2csCreateFileMessage>(s, 10);
  cf->setBucketName("cam-07");
  cf->setFileName("2026/a.mp4");
  cf->setBucketId(77);
  cf->setFileId(1ull << 33);
  cf->setOffset(104857600);
  cf->setFileType(1);
  makeResponse<CResFc2csCreateFileMessage>(s, 10);
  auto* cl = make<CFc2csCloseFileMessage>(s, 11);
  cl->setBucketName("cam-07");
  cl->setFileName("2026/a.mp4");
  cl->setBucketId(77);
  cl->setFileId(1ull << 33);
  // Larger than 4294967295, so the length has to travel as 64 bits.
  cl->setLength(5000000000ll);
  cl->setFileType(0);
  makeResponse<CResFc2csCloseFileMessage>(s, 11);
  auto* del = make<CFc2csDeleteFileMessage>(s, 12);
  del->setBucketName("cam-07");
  del->setFileName("old.mp4");
  makeResponse<CResFc2csDeleteFileMessage>(s, 12, 0xFF, -80002);
  auto* ren = make<CFc2csRenameFileMessage>(s, 13);
  ren->setBucketName("cam-07");
  ren->setFileName("a.mp4");
  ren->setNewFileName("b.mp4");
  makeResponse<CResFc2csRenameFileMessage>(s, 13);
  auto* op = make<CFc2csOpenFileMessage>(s, 14);
  op->setBucketName("cam-07");
  op->setFileName("a.mp4");
  auto* opr = makeResponse<CResFc2csOpenFileMessage>(s, 14);
  opr->setBucketId(77);
  opr->setFileId(99);
  opr->setLength(123456789012ll);
  opr->setOffset(4096);
  opr->setType(0);
  opr->setClosed(1);
  auto* up = make<CFc2csUpdateFileMessage>(s, 15);
  up->setBucketName("cam-07");
  up->setFileName("a.mp4");
  up->setBucketId(77);
  up->setFileId(99);
  up->setFileType(1);
  up->setLength(65536);
  up->setModifyTime(1767225600);
  makeResponse<CResFc2csUpdateFileMessage>(s, 15);
  auto* gi = make<CFc2csGetFileInfoMessage>(s, 16);
  gi->setBucketName("cam-07");
  gi->setFileName("a.mp4");
  auto* gir = makeResponse<CResFc2csGetFileInfoMessage>(s, 16);
  gir->setLength(65536);
  gir->setOffset(8192);
  gir->setModifyTime(1767225700);
  gir->setCreateTime(1767225600);
  gir->setType(1);
  gir->setClosed(0);
  auto* lr = make<CFc2csListFileRangeMessage>(s, 17);
  lr->setBucketName("cam-07");
  lr->setBeginName("cam-07/a");
  lr->setEndName("cam-07/z");
  lr->setBucketId(77);
  lr->setPageSize(100);
  lr->setWantAttr(true);
  // The range reply carries full status records, while the prefix reply below carries bare names,
  // so both forms of listing are compared with python.
  makeResponse<CResFc2csListFileRangeMessage>(s, 17)->setStatusList(
      {entry("cam-07/a.mp4", 10, 1, 2), entry("cam-07/d/b.mp4", 1ull << 35, 3, 4)});
  auto* lp = make<CFc2csListFilePrefixMessage>(s, 18);
  lp->setBucketName("cam-07");
  lp->setPrefixName("cam-07/d/");
  lp->setBeginName("cam-07/d/b");
  lp->setBucketId(77);
  lp->setPageSize(10);
  lp->setWantAttr(true);
  makeResponse<CResFc2csListFilePrefixMessage>(s, 18)->setFileList({"cam-07/x", "cam-07/y"});
  return s;
}

} // namespace

// Python prints one "name hex" pair per sample. Each is compared with the encoding of our message
// of that name, and responses are then decoded from the python bytes and encoded again. The second
// step catches a field that encodes well but is lost or misread by the parser.
TEST(CatalogCrossCheck, PythonBytesEqualOursAndDecodeHere) {
  // Has to run before createMessage() is asked for responses in the loop.
  registerCatalogResponses();
  int status = 0;
  std::string listing = run(codec + " samples", status);
  ASSERT_EQ(0, status) << listing;
  std::map<std::string, PacketPtr> ours = samples();
  // 18 sequence numbers with a request and a response each give 36. A sample filed under a key
  // already in use would make the map smaller.
  ASSERT_EQ(36u, ours.size());
  std::istringstream lines(listing);
  std::string name;
  std::string hex;
  size_t seen = 0;
  while (lines >> name >> hex) {
    ++seen;
    auto it = ours.find(name);
    ASSERT_NE(ours.end(), it) << name;
    const uint8_t* p = it->second->encode();
    ASSERT_NE(nullptr, p) << name;
    EXPECT_EQ(hex, toHex(p, it->second->encodedSize())) << name;
    // Decoding the python bytes and encoding again gives the same bytes.
    std::vector<uint8_t> bytes = fromHex(hex);
    // Byte 1 of the header is the message type: 0x10 for a request, 0x20 for a response.
    if (bytes[1] == 0x10) {
      continue; // requests are not made by the factory; their bytes were compared above
    }
    // The command is in bytes 2 and 3, low byte first: 0x16, 0x52 gives 0x5216, which is 21014.
    PacketPtr fresh = createMessage(bytes[1], uint16_t(bytes[2] | (bytes[3] << 8)));
    ASSERT_TRUE(fresh) << name;
    // The header goes in alone, then the body in a second call. A message without a body is
    // complete after 16 bytes, so the second call is skipped for it.
    EXPECT_TRUE(fresh->feed(bytes.data(), 16)) << name;
    if (bytes.size() > 16) {
      EXPECT_TRUE(fresh->feed(bytes.data() + 16, uint32_t(bytes.size() - 16))) << name;
    }
    const uint8_t* again = fresh->encode();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(hex, toHex(again, fresh->encodedSize())) << name;
  }
  // Without this count an empty or shortened listing would pass, since the loop checks only the
  // lines it gets.
  EXPECT_EQ(36u, seen);
}

// The opposite direction: our encodings go to a temporary file in the same "name hex" form, and
// the python codec reports through its exit status whether it accepts them.
TEST(CatalogCrossCheck, PythonDecodesOurs) {
  std::map<std::string, PacketPtr> ours = samples();
  // mkstemp() writes the chosen name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/catalog_crossXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    // The inner scope closes the stream, which flushes it before python opens the file.
    std::ofstream out(path);
    for (auto& e : ours) {
      const uint8_t* p = e.second->encode();
      ASSERT_NE(nullptr, p);
      out << e.first << " " << toHex(p, e.second->encodedSize()) << "\n";
    }
  }
  int status = 0;
  std::string report = run(codec + " check " + path, status);
  // The report is already held in a string, so the file can go before the status is judged.
  unlink(path);
  EXPECT_EQ(0, status) << report;
}
