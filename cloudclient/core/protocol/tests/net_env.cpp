#include "Protocol/DnMessages.h"

#include "NetFramework/NetHandler.h"

#include <gtest/gtest.h>

namespace {

// The network pool the connections run on, once per test program.
class NetEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Orvex::Kelm::registerMdsResponses();
    Orvex::Kelm::registerDnResponses();
    ASSERT_EQ(0, Orvex::NetFramework::CNetThread::CreateThreadPool(4, false));
  }
  void TearDown() override { Orvex::NetFramework::CNetThread::DestroyThreadPool(); }
};

::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

} // namespace
