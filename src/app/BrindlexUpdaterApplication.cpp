#include "app/BrindlexUpdaterApplication.h"
#include "app/MainComponent.h"
#include "ui/BrindlexLookAndFeel.h"
#include "props/PropManager.h"
#include "firmware/FirmwareManager.h"
#include "update/AppUpdater.h"
#include <BuildConfig.h>
#include <BinaryData.h>

BrindlexUpdaterApplication::BrindlexUpdaterApplication() = default;

BrindlexUpdaterApplication::~BrindlexUpdaterApplication()
{
    mainWindow = nullptr;
    if (lookAndFeel != nullptr && &juce::LookAndFeel::getDefaultLookAndFeel() == lookAndFeel.get())
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

const juce::String BrindlexUpdaterApplication::getApplicationName()
{
    return ProjectInfo::projectName;
}

const juce::String BrindlexUpdaterApplication::getApplicationVersion()
{
    return ProjectInfo::versionString;
}

void BrindlexUpdaterApplication::initialise (const juce::String&)
{
    lookAndFeel = std::make_unique<BrindlexLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

    PropManager::getInstance();
    FirmwareManager::getInstance();

    mainWindow = std::make_unique<MainWindow> (getApplicationName());

    const juce::String serverURL (BuildConfig::serverURL);
    auto* updater = AppUpdater::getInstance();
    updater->setURLs (juce::URL (serverURL + "update.json"), serverURL + "app/", ProjectInfo::projectName);
    updater->checkForUpdates();
}

void BrindlexUpdaterApplication::shutdown()
{
    auto step = [this] (const char* name)
    {
        if (onShutdownStep)
            onShutdownStep (name);
    };

    // The managers go before the window, so no queue can call a screen that is gone.
    PropManager::deleteInstance();
    step ("PropManager");
    FirmwareManager::deleteInstance();
    step ("FirmwareManager");
    AppUpdater::deleteInstance();
    step ("AppUpdater");
    mainWindow = nullptr;
    step ("MainWindow");
}

void BrindlexUpdaterApplication::systemRequestedQuit()
{
    quit();
}

BrindlexUpdaterApplication::MainWindow::MainWindow (const juce::String& name)
    : juce::DocumentWindow (name + " " + ProjectInfo::versionString,
                            juce::Desktop::getInstance().getDefaultLookAndFeel()
                                .findColour (juce::ResizableWindow::backgroundColourId),
                            juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar (true);
    setContentOwned (new MainComponent(), true);
    setResizable (true, true);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
    toFront (true);

    // The program's picture for the task bar and window switcher (where the platform
    // takes it from the window rather than from the executable).
    if (auto* peer = getPeer())
        peer->setIcon (juce::ImageCache::getFromMemory (BinaryData::icon_png, BinaryData::icon_pngSize));
}

void BrindlexUpdaterApplication::MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}
