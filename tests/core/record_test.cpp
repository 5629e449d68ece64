#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using tolvar::testing::EventRecorder;

TEST(Record, InitialQueriesAnswerTheStartingState) {
    App app;
    EXPECT_EQ(app.GetStatus(), "initializing");
    EXPECT_EQ(app.GetQRCode(), "");
    EXPECT_EQ(app.GetLatestLog(), "");
    EXPECT_EQ(app.GetDownloadProgress(), 0);
    EXPECT_EQ(app.GetDownloadingWhat(), "");
    EXPECT_FALSE(app.GetUpdateRequired().NeedUpdate);
}
