#pragma once

#include "ui/AppScreen.h"

/** Owns the five screens, shows one of them under a step header that it paints,
    and moves between them. */
class ScreenManager : public juce::Component,
                      public AppScreen::ScreenListener,
                      public juce::Button::Listener
{
public:
    ScreenManager();

    /** Runs the sequence over other screens; for tests of the sequence itself. */
    explicit ScreenManager (std::vector<std::unique_ptr<AppScreen>> screensToShow);
    ~ScreenManager() override;

    void setCurrentScreen (AppScreen* screen);
    void goToNextScreen();
    void goToPreviousScreen();

    AppScreen* getCurrentScreen() const noexcept   { return currentScreen; }
    const juce::OwnedArray<AppScreen>& getScreens() const noexcept { return screens; }
    juce::Button& getPreviousButton() noexcept     { return previousButton; }

    void paint (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override { return false; }

    void screenFinished (AppScreen* screen) override;
    void goToScreen (int screenId) override;

    void buttonClicked (juce::Button* button) override;

    static constexpr int headerHeight = 100;

private:
    void initialise();

    juce::ArrowButton previousButton { "Previous", 0.5f, juce::Colour (0xffd3d3d3) };
    juce::OwnedArray<AppScreen> screens;
    AppScreen* currentScreen = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScreenManager)
};
