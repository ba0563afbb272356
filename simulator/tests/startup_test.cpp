// The process-wide objects as the entry point finds them, before anything has run.
#include "ProcessObjects.h"

#include <gtest/gtest.h>

#include <cstring>

// These checks hold only while no other code in the test program has started the device threads or
// created the stop event. The waits ask for ten seconds, so an object that really waited would
// also show as a slow test.
TEST(ProcessObjects, StateBeforeTheEntryPoint)
{
    EXPECT_TRUE(g_deviceMap.empty());
    EXPECT_TRUE(g_discoveryEndpoints.empty());
    for (COSThread *t : {&g_sweepThread, &g_drainThread, &g_reconnectThread}) {
        EXPECT_FALSE(t->IsCreated());
        EXPECT_EQ(kOSWaitFailed, t->WaitForOSThread(10000)) << "returns at once";
    }
    EXPECT_EQ(kOSWaitFailed, g_stopEvent.WaitForOSEvent(10000));
    EXPECT_EQ(0u, g_sessionId.load());
    EXPECT_EQ(0, g_toolkitContext.load());
    EXPECT_EQ("Orvex Tech", g_settings.organizationName());
    EXPECT_EQ("Vaskor", g_settings.applicationName());
}

TEST(ProcessObjects, SenseMethodNames)
{
    EXPECT_STREQ("DoorMagnetism", SenseMethodName(0));
    EXPECT_STREQ("PassiveInfrared", SenseMethodName(1));
    EXPECT_STREQ("SmokingSensor", SenseMethodName(3));
    EXPECT_STREQ("OtherSensor", SenseMethodName(7));
    // Index 7 is the last name checked; 8 and -1 lie outside and give null, so a caller must test
    // the result before using it as text.
    EXPECT_EQ(nullptr, SenseMethodName(8));
    EXPECT_EQ(nullptr, SenseMethodName(-1));
}
