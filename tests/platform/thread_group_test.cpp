// Owned threads whose task throws: the task ends with one line saying why, the process and the
// group's other threads go on, and the group still starts and joins threads.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "support/thread_group.hpp"

namespace {

TEST(ThreadGroupTest, ATaskThatThrowsEndsAloneWithALineSayingWhy) {
    ::testing::internal::CaptureStderr();
    std::atomic<int> ran{0};
    {
        tolvar::ThreadGroup group;
        EXPECT_TRUE(group.spawn([] { throw std::runtime_error("the listing was cut short"); }));
        EXPECT_TRUE(group.spawn([] { throw std::bad_alloc(); }));
        EXPECT_TRUE(group.spawn([] { throw 42; }));
        group.joinAll();
        tolvar::ThreadGroup after;
        EXPECT_TRUE(after.spawn([&] { ++ran; }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_NE(err.find("A background task ended on a fault: the listing was cut short"), std::string::npos) << err;
    EXPECT_NE(err.find("A background task ended on a fault: std::bad_alloc"), std::string::npos) << err;
    EXPECT_NE(err.find("A background task ended on a fault: an exception of unknown type"), std::string::npos) << err;
}

}  // namespace
