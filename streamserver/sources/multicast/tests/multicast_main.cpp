// The multicast tests run inside a network namespace of their own: it is entered before the
// framework's threads start.
#include "McFixture.h"

#include "NetFramework/NetHandler.h"

namespace {

class PoolEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(0, Orvex::NetFramework::CNetThread::CreateThreadPool()); }
  void TearDown() override { Orvex::NetFramework::CNetThread::DestroyThreadPool(); }
};

} // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mcfixture::NetnsEnvironment);
  ::testing::AddGlobalTestEnvironment(new PoolEnvironment);
  return RUN_ALL_TESTS();
}
