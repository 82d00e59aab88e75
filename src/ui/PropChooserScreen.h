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

    /** Where the instruction is drawn: the top 100-pixel strip less 20 pixels on
        every side, never of negative size. */
    juce::Rectangle<int> getInstructionArea() const;

    /** Index k selects prop type k + 1. */
    juce::OwnedArray<juce::ImageButton> propButtons;
    juce::OwnedArray<juce::Label> propLabels;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PropChooserScreen)
};
