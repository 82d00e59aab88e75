#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

/** The process: creates the managers and the window at start-up and deletes them,
    in a fixed order, at shutdown. */
class BrindlexUpdaterApplication : public juce::JUCEApplication
{
public:
    BrindlexUpdaterApplication();
    ~BrindlexUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override   { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;

    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name);
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    MainWindow* getMainWindow() const noexcept   { return mainWindow.get(); }

    /** Told the name of each object as shutdown deletes it; for tests. */
    std::function<void (const char*)> onShutdownStep;

private:
    std::unique_ptr<MainWindow> mainWindow;
};
