#pragma once

#include "ui/AppScreen.h"

/** "Prop Type": one clickable picture per prop type. */
class PropChooserScreen : public AppScreen,
                          public juce::Button::Listener
{
public:
    PropChooserScreen();

    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    /** Index k selects prop type k + 1. */
    juce::OwnedArray<juce::ImageButton> propButtons;
    juce::OwnedArray<juce::Label> propLabels;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PropChooserScreen)
};
