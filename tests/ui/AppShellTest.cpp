#include <gtest/gtest.h>
#include "support/MessageLoop.h"
#include "support/Screen.h"
#include "app/BrindlexUpdaterApplication.h"
#include "app/MainComponent.h"
#include "props/PropManager.h"
#include "firmware/FirmwareManager.h"
#include "update/AppUpdater.h"
#include <PropSim.h>
#include <array>

// The application object in this process: start-up, the window, and shutdown in
// its fixed order. Each test runs in its own process, so the managers are fresh.
TEST (AppShell, StartsWindowAndShutsDownInOrder)
{
    ASSERT_TRUE (testing_support::screenForWindows());

    // Keep the catalogue folder out of the user's own configuration.
    const auto config = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("brindlex_app", "", false);
    config.createDirectory();
    setenv ("HOME", config.getFullPathName().toRawUTF8(), 1);
    propsim::reset();

    auto app = std::make_unique<BrindlexUpdaterApplication>();
    EXPECT_EQ (app->getApplicationName(), "BrindlexUpdater");
    EXPECT_EQ (app->getApplicationVersion(), "1.1.9");
    EXPECT_TRUE (app->moreThanOneInstanceAllowed());

    app->initialise ({});
    EXPECT_NE (PropManager::getInstanceWithoutCreating(), nullptr);
    EXPECT_NE (FirmwareManager::getInstanceWithoutCreating(), nullptr);
    EXPECT_NE (AppUpdater::getInstanceWithoutCreating(), nullptr);

    auto* window = app->getMainWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "BrindlexUpdater 1.1.9");
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isResizable());
    EXPECT_TRUE (window->isUsingNativeTitleBar());

    // JUCE's own look: nothing replaces the default colour scheme, and the window
    // takes its background from it.
    const juce::LookAndFeel_V4 juceDefault;
    auto& installed = juce::LookAndFeel::getDefaultLookAndFeel();
    for (int id : { (int) juce::ResizableWindow::backgroundColourId, (int) juce::TextButton::buttonColourId,
                    (int) juce::TextButton::textColourOffId, (int) juce::Label::textColourId,
                    (int) juce::ComboBox::backgroundColourId, (int) juce::AlertWindow::backgroundColourId })
        EXPECT_EQ (installed.findColour (id), juceDefault.findColour (id)) << std::hex << id;
    EXPECT_EQ (window->getBackgroundColour(), juceDefault.findColour (juce::ResizableWindow::backgroundColourId));

    auto* content = dynamic_cast<MainComponent*> (window->getContentComponent());
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (content->getBounds().getWidth(), 800);
    EXPECT_EQ (content->getHeight(), 600);
    EXPECT_EQ (content->screenManager.getBounds(), content->getLocalBounds());
    EXPECT_EQ (content->screenManager.getCurrentScreen()->getName(), "Prop Type");

    // Where no screen paints, the content shows the main background.
    const auto image = content->createComponentSnapshot ({ 0, 0, 800, 600 });
    EXPECT_EQ (image.getPixelAt (700, 150), juce::Colour (0xff222222));

    // Resizing the window: the screen manager follows and covers the content.
    window->setSize (900, 700);
    EXPECT_EQ (content->screenManager.getBounds(), content->getLocalBounds());
    EXPECT_GT (content->getWidth(), 800);

    // After each step, what is really gone and what still lives: the props first,
    // then the catalogue, then the updater, and the window last.
    std::vector<juce::String> order;
    std::vector<std::array<bool, 4>> alive;
    app->onShutdownStep = [&] (const char* name)
    {
        order.push_back (name);
        alive.push_back ({ PropManager::getInstanceWithoutCreating() != nullptr,
                           FirmwareManager::getInstanceWithoutCreating() != nullptr,
                           AppUpdater::getInstanceWithoutCreating() != nullptr,
                           app->getMainWindow() != nullptr });
    };
    app->shutdown();
    EXPECT_EQ (order, (std::vector<juce::String> { "PropManager", "FirmwareManager", "AppUpdater", "MainWindow" }));
    EXPECT_EQ (alive, (std::vector<std::array<bool, 4>> { { false, true,  true,  true },
                                                          { false, false, true,  true },
                                                          { false, false, false, true },
                                                          { false, false, false, false } }));

    // Never created again.
    EXPECT_EQ (PropManager::getInstance(), nullptr);
    EXPECT_EQ (FirmwareManager::getInstance(), nullptr);
    EXPECT_EQ (AppUpdater::getInstance(), nullptr);
    EXPECT_EQ (app->getMainWindow(), nullptr);
    EXPECT_TRUE (config.getChildFile (".config/BrindlexFirmwares").isDirectory());

    app.reset();
    config.deleteRecursively();
}
