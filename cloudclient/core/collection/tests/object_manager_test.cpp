/*
 * Runs object records through an object manager's check and then through its setter, which must
 * come to the same verdict. The check works in place: for records it accepts it may rewrite status
 * and size, so the loop compares the caller's own FileObjects afterwards, then confirms that the
 * manager took over the length and the closed state.
 */
#include "collection/ObjColBase.h"

#include <gtest/gtest.h>

using namespace Orvex::Kelm;

namespace {

const uint32_t S = 1000;

// Four data pieces of 250 bytes make 1000, so the layout agrees with S; change them together.
ObjectInfo object(uint16_t id, uint64_t offset, uint64_t size, uint8_t status) {
  ObjectInfo o;
  o.objectId = id;
  o.offsetOfFile = offset;
  o.objectSize = size;
  o.status = status;
  o.dataNum = 4;
  o.parityNum = 2;
  o.pieceSize = 250;
  return o;
}

struct ValidationCase {
  const char* name;
  bool underConstruction;
  uint64_t fileLength;
  std::vector<ObjectInfo> objects;
  bool valid;
  std::vector<uint8_t> statuses; // after the checks, for valid records
  std::vector<uint64_t> sizes;
};

TEST(ObjectManagerTest, LocatedObjectsAreCheckedAgainstTheFileLength) {
  const ValidationCase cases[] = {
      {"closed file, short last object", false, 2500, {object(1, 0, S, 0), object(2, S, S, 0), object(3, 2 * S, 500, 0)},
       true, {1, 1, 1}, {S, S, 500}},
      {"closed file, short object not at the end", false, 2500, {object(1, 0, 500, 1), object(2, S, S, 1)}, false, {}, {}},
      {"closed file, object beyond the length", false, 1500, {object(1, 0, S, 1), object(2, S, S, 1)}, false, {}, {}},
      {"closed file, empty object", false, 1000, {object(1, 0, 0, 1)}, false, {}, {}},
      {"offset not on an object boundary", true, 0, {object(1, 10, S, 0)}, false, {}, {}},
      {"id does not match the offset", true, 0, {object(2, 0, S, 0)}, false, {}, {}},
      {"id 0", true, 0, {object(0, 0, S, 0)}, false, {}, {}},
      {"larger than the object size", true, 0, {object(1, 0, S + 1, 0)}, false, {}, {}},
      {"written file: sizes and statuses follow the length", true, 1500,
       {object(1, 0, 10, 0), object(2, S, 20, 1)}, true, {1, 0}, {S, S}},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each row, so no row sees state from the one before.
    CObjectManager mgr(S);
    FileObjects fo;
    fo.underConstruction = c.underConstruction ? 1 : 0;
    fo.fileLength = c.fileLength;
    fo.objects = c.objects;
    ASSERT_EQ(c.valid, mgr.isLocatedObjectsValid(&fo));
    if (!c.valid) {
      EXPECT_FALSE(mgr.setLocatedObjects(fo));
      // Refused rows have empty expectation lists, which the loop below must not index.
      continue;
    }
    for (size_t i = 0; i < fo.objects.size(); ++i) {
      // In the last row, length 1500 covers object 1 (0 to 1000), giving status 1, but not object
      // 2 (1000 to 2000), giving 0.
      EXPECT_EQ(c.statuses[i], fo.objects[i].status) << i;
      EXPECT_EQ(c.sizes[i], fo.objects[i].objectSize) << i;
    }
    EXPECT_TRUE(mgr.setLocatedObjects(fo));
    EXPECT_EQ(c.fileLength, mgr.getFileLength());
    EXPECT_EQ(!c.underConstruction, mgr.isFileClosed());
  }
  CObjectManager mgr(S);
  EXPECT_TRUE(mgr.isLocatedObjectsValid(nullptr));
}

} // namespace
