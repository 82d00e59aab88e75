/*
 * Checks that JUCE sees a primary display before a test opens windows; without one, the failure
 * names the display it tried and how to run under a virtual screen.
 */
#include "support/Screen.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <cstdlib>

namespace testing_support
{
    ::testing::AssertionResult screenForWindows()
    {
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
            return ::testing::AssertionSuccess();

        // getenv returns null when DISPLAY is unset, and the message says so.
        const char* display = std::getenv ("DISPLAY");
        return ::testing::AssertionFailure()
            << "cannot open the X display " << (display != nullptr ? "\"" + std::string (display) + "\"" : "(DISPLAY is not set)")
            << ": this test opens windows; run it under "
               "xvfb-run -a -s \"-screen 0 1280x1024x24 -noreset\"";
    }
}
