#pragma once

#include <gtest/gtest.h>

namespace testing_support
{
    /** For tests that open windows: success when JUCE has a screen to put them on.
        Without one JUCE crashes while placing a window, so such a test asserts this
        first and fails with the reason instead. */
    ::testing::AssertionResult screenForWindows();
}
