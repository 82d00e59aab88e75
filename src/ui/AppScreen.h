#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** One step of the upload sequence. The step title is the component name; the id
    is fixed per screen and differs from the screen's position in the sequence. */
class AppScreen : public juce::Component
{
public:
    class ScreenListener
    {
    public:
        virtual ~ScreenListener() = default;
        virtual void screenFinished (AppScreen* screen) { juce::ignoreUnused (screen); }
        virtual void goToScreen (int targetScreenId) { juce::ignoreUnused (targetScreenId); }
    };

    AppScreen (const juce::String& name, int id);
    ~AppScreen() override;

    void paint (juce::Graphics&) override {}
    void resized() override {}

    /** Called each time the screen is about to be shown. */
    virtual void screenActivated() {}

    void addScreenListener (ScreenListener* listener);
    void removeScreenListener (ScreenListener* listener);

    const int screenId;

protected:
    /** Both notify from the most recently added listener to the first. */
    void notifyScreenFinished();
    void notifyGoToScreen (int id);

    juce::ListenerList<ScreenListener> screenListeners;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppScreen)
};
