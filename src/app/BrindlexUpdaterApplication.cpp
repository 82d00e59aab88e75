#include "app/BrindlexUpdaterApplication.h"
#include "app/MainComponent.h"
#include "props/PropManager.h"
#include "firmware/FirmwareManager.h"
#include "update/AppUpdater.h"
#include "update/ProgramFile.h"
#include "update/StartupUndo.h"
#include <BuildConfig.h>

BrindlexUpdaterApplication::BrindlexUpdaterApplication() = default;

BrindlexUpdaterApplication::~BrindlexUpdaterApplication() = default;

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
    // Before anything can replace the program's file: the self-update works next to it.
    ProgramFile::running();

    // Before any window: an update cut off part-way is undone, and when that put
    // the program's own file back, the restored program runs in place of this one.
    StartupUndo::undoAndRestart (ProgramFile::running());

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
}

void BrindlexUpdaterApplication::MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}
