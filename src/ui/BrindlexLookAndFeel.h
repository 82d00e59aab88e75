#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The program's dark look, on JUCE's fourth look-and-feel. */
class BrindlexLookAndFeel : public juce::LookAndFeel_V4
{
public:
    BrindlexLookAndFeel();

    static const juce::Colour mainBackground;    // 0xff222222
    static const juce::Colour dialogBackground;  // 0xff555555
    static const juce::Colour text;              // light grey
    static const juce::Colour helpText;          // light blue
    static const juce::Colour resetText;         // light purple
    static const juce::Colour progress;          // lime green
    static const juce::Colour current;           // orange
    static const juce::Colour failure;           // orange-red

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrindlexLookAndFeel)
};
