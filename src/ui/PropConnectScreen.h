#pragma once

#include "ui/AppScreen.h"
#include "props/PropManager.h"

/** "Connect Props": lists the props found on the bus and tells how to connect them. */
class PropConnectScreen : public AppScreen,
                          public QueuedNotifier<PropManager::PropManagerEvent>::Listener,
                          public juce::Button::Listener
{
public:
    PropConnectScreen();
    ~PropConnectScreen() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;
    void screenActivated() override;
    void newMessage (const PropManager::PropManagerEvent& event) override;
    void buttonClicked (juce::Button* button) override;

    void updateState();

    /** The text painted above the buttons, as it stands now. */
    juce::String buildText() const;
    juce::Rectangle<int> getTextArea() const;

    juce::TextButton nextButton { "next step" };
    juce::Label helpLabel { "helpBT" };
    juce::Label resetLabel;
    bool hwRevMismatch = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PropConnectScreen)
};
