#pragma once

#include "ui/AppScreen.h"
#include "props/PropManager.h"

/** "Upload": starts the upload when shown and follows its progress. */
class UploadScreen : public AppScreen,
                     public QueuedNotifier<PropManager::PropManagerEvent>::Listener
{
public:
    UploadScreen();
    ~UploadScreen() override;

    void paint (juce::Graphics&) override;
    void screenActivated() override;
    void newMessage (const PropManager::PropManagerEvent& event) override;

    /** The painted text: status, then the progression line; after a refusal the
        reason alone, since nothing was uploaded, unless an upload started earlier
        goes on: then the reason and that upload's progression line. */
    juce::String buildText() const;
    juce::Colour getBarColour() const;
    int getBarWidth() const;

    juce::String status;
    float progress = 0.0f;
    int numSucceeded = 0;
    int numFailed = 0;
    /** The latest upload was refused before anything was written; status holds why. */
    bool refused = false;
    /** With refused: an upload started earlier goes on, and the counts and the bar are its. */
    bool uploadGoesOn = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UploadScreen)
};
