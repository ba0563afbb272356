// Messages posted to the layer's windows: each reaches its window's owner in posting order, on the
// layer's thread, while posters go on; nothing is delivered for a window that is gone.
#include "VideoSurface/VideoSurface.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace VideoSurface;

namespace {

struct Owner
{
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::array<uint64_t, 3>> got; // window, message, wParam
    std::thread::id thread;
    bool release = false; // the first call waits for it
    bool released = false;

    static void handle(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t, void* user)
    {
        Owner& o = *static_cast<Owner*>(user);
        std::unique_lock<std::mutex> g(o.lock);
        if (o.got.empty())
            o.released = o.cv.wait_for(g, std::chrono::seconds(30), [&o] { return o.release; });
        o.thread = std::this_thread::get_id();
        o.got.push_back({window, message, uint64_t(wParam)});
        o.cv.notify_all();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
};

} // namespace

TEST(WindowMessages, ReachTheOwnersInPostingOrderWhilePostersGoOn)
{
    const WindowHandle a = CreateWindow({0, 0, 100, 100});
    const WindowHandle b = CreateWindow({100, 0, 200, 100});
    const WindowHandle silent = CreateWindow({200, 0, 300, 100}); // no handler
    Owner owner;
    SetMessageHandler(a, &Owner::handle, &owner);
    SetMessageHandler(b, &Owner::handle, &owner);
    // The first handler call holds until every post below has returned.
    std::vector<std::array<uint64_t, 3>> expected;
    for (uint32_t i = 0; i < 200; ++i) {
        const WindowHandle w = i % 3 == 0 ? b : i % 3 == 1 ? a : silent;
        ASSERT_TRUE(PostMessage(w, 0x400 + i, i, 0));
        if (w != silent)
            expected.push_back({w, 0x400 + i, i});
    }
    {
        std::lock_guard<std::mutex> g(owner.lock);
        owner.release = true;
    }
    owner.cv.notify_all();
    ASSERT_TRUE(owner.waitFor(expected.size()));
    std::lock_guard<std::mutex> g(owner.lock);
    EXPECT_TRUE(owner.released) << "a post waited for the owner";
    EXPECT_EQ(owner.got, expected);
    EXPECT_NE(owner.thread, std::this_thread::get_id());
    EXPECT_FALSE(PostMessage(0xDEAD0, 1, 0, 0)) << "no such window";
    DestroyWindow(a);
    DestroyWindow(b);
    DestroyWindow(silent);
}

TEST(WindowMessages, NothingReachesTheOwnerOfAWindowOnceItIsGoneOrTheHandlerRemoved)
{
    const WindowHandle kept = CreateWindow({0, 0, 10, 10});
    const WindowHandle gone = CreateWindow({0, 0, 10, 10});
    const WindowHandle quiet = CreateWindow({0, 0, 10, 10});
    Owner owner;
    for (WindowHandle w : {kept, gone, quiet})
        SetMessageHandler(w, &Owner::handle, &owner);
    ASSERT_TRUE(PostMessage(kept, 1, 0, 0)); // holds the delivery until released
    ASSERT_TRUE(PostMessage(gone, 2, 0, 0));
    ASSERT_TRUE(PostMessage(quiet, 3, 0, 0));
    ASSERT_TRUE(PostMessage(kept, 4, 0, 0));
    EXPECT_TRUE(DestroyWindow(gone));
    EXPECT_FALSE(PostMessage(gone, 5, 0, 0));
    // Removing a handler from another thread than the layer's waits until it is out of it; here
    // it is not in it for this window.
    SetMessageHandler(quiet, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> g(owner.lock);
        owner.release = true;
    }
    owner.cv.notify_all();
    ASSERT_TRUE(owner.waitFor(2));
    ASSERT_TRUE(PostMessage(kept, 6, 0, 0));
    ASSERT_TRUE(owner.waitFor(3));
    std::lock_guard<std::mutex> g(owner.lock);
    const std::vector<std::array<uint64_t, 3>> expected{{kept, 1, 0}, {kept, 4, 0}, {kept, 6, 0}};
    EXPECT_EQ(owner.got, expected);
    SetMessageHandler(kept, nullptr, nullptr);
    DestroyWindow(kept);
    DestroyWindow(quiet);
}
