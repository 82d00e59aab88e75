#pragma once

#include "ui/AppScreen.h"

/** "Complete": the upload went well; start again or flash more props. */
class EndScreen : public AppScreen,
                  public juce::Button::Listener
{
public:
    EndScreen();

    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    juce::TextButton startAgainButton { "Start again" };
    juce::TextButton uploadMoreButton { "Upload same firmware to more props" };

    /** Id of "Connect Props", where more props are plugged in. */
    static constexpr int connectScreenId = 2;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EndScreen)
};
