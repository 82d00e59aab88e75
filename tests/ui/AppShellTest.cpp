#include <gtest/gtest.h>
#include "support/MessageLoop.h"
#include "app/BrindlexUpdaterApplication.h"
#include "app/MainComponent.h"
#include "props/PropManager.h"
#include "firmware/FirmwareManager.h"
#include "update/AppUpdater.h"
#include <PropSim.h>

// The application object in this process: start-up, the window, and shutdown in
// its fixed order. Each test runs in its own process, so the managers are fresh.
TEST (AppShell, StartsWindowAndShutsDownInOrder)
{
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
    EXPECT_EQ (window->getBackgroundColour(), juce::Colour (0xff222222));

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

    std::vector<juce::String> order;
    app->onShutdownStep = [&] (const char* name)
    {
        order.push_back (name);
        // Each manager is gone before the next is deleted; the window goes last.
        if (order.size() == 1)
        {
            EXPECT_NE (FirmwareManager::getInstanceWithoutCreating(), nullptr);
        }
        if (order.size() == 3)
        {
            EXPECT_NE (app->getMainWindow(), nullptr);
        }
    };
    app->shutdown();
    EXPECT_EQ (order, (std::vector<juce::String> { "PropManager", "FirmwareManager", "AppUpdater", "MainWindow" }));

    // Never created again.
    EXPECT_EQ (PropManager::getInstance(), nullptr);
    EXPECT_EQ (FirmwareManager::getInstance(), nullptr);
    EXPECT_EQ (AppUpdater::getInstance(), nullptr);
    EXPECT_EQ (app->getMainWindow(), nullptr);
    EXPECT_TRUE (config.getChildFile (".config/BrindlexFirmwares").isDirectory());

    app.reset();
    config.deleteRecursively();
}
