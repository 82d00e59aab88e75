#pragma once

#include "ui/ScreenManager.h"

/** The window's content: the screen manager over the whole area. */
class MainComponent : public juce::Component
{
public:
    MainComponent();

    void paint (juce::Graphics&) override;
    void resized() override;

    ScreenManager screenManager;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
