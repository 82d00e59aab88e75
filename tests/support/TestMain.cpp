#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Starts JUCE so that the message thread exists; tests pump the loop with the
// helpers in MessageLoop.h.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
