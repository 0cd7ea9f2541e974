#include "base/log.h"

#include <gtest/gtest.h>

ZARVO_LOG_MODULE(APP_TEST);

TEST(LogStatement, DisabledLevelDoesNotEvaluateItsText)
{
    int evaluated = 0;
    ZLOG_TRACE << (++evaluated);
    EXPECT_EQ(0, evaluated);
}
