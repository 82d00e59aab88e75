/*
 * Holds the wizard's steps in order and shows one at a time below a header. The header draws the
 * steps as dots on a line, green up to the current step and orange at it. A screen reports that it
 * is done through screenFinished, which moves to the next step and wraps from the last step to the
 * first. The back button moves one step back. The default constructor builds five fixed steps; the
 * other one takes ownership of any given list.
 */
#include "ui/ScreenManager.h"
#include "ui/PropChooserScreen.h"
#include "ui/PropConnectScreen.h"
#include "ui/FirmwareChooserScreen.h"
#include "ui/UploadScreen.h"
#include "ui/EndScreen.h"

ScreenManager::ScreenManager()
{
    screens.add (new PropChooserScreen());
    screens.add (new PropConnectScreen());
    screens.add (new FirmwareChooserScreen());
    screens.add (new UploadScreen());
    screens.add (new EndScreen());
    initialise();
}

ScreenManager::ScreenManager (std::vector<std::unique_ptr<AppScreen>> screensToShow)
{
    for (auto& screen : screensToShow)
        screens.add (screen.release());
    initialise();
}

void ScreenManager::initialise()
{
    // A null argument falls back to the first screen. With an empty list, currentScreen stays null
    // and nothing is shown.
    setCurrentScreen (screens.getFirst());

    // addChildComponent keeps the visibility that setCurrentScreen has just given the button.
    addChildComponent (previousButton);
    previousButton.addListener (this);

    for (auto* screen : screens)
        screen->addScreenListener (this);
}

ScreenManager::~ScreenManager()
{
    // Last to first; a screen that goes leaves the children by itself.
    while (! screens.isEmpty())
        screens.removeLast();
}

void ScreenManager::setCurrentScreen (AppScreen* screen)
{
    // The early return applies only to a repeat of the screen already shown. A null screen goes on
    // to fall back to the first screen.
    if (screen != nullptr && screen == currentScreen)
        return;

    // The old screen is detached only if it is still this component's child.
    if (currentScreen != nullptr && currentScreen->getParentComponent() == this)
        removeChildComponent (currentScreen);

    currentScreen = screen != nullptr ? screen : screens.getFirst();

    if (currentScreen == nullptr)
        return;

    // The screen is told it is active before it is made visible, so it can refresh its state
    // before its first paint.
    currentScreen->screenActivated();
    addAndMakeVisible (currentScreen);
    // The back button is brought to the front so the newly added screen does not cover it.
    previousButton.toFront (false);

    const int position = screens.indexOf (currentScreen);
    // The back button is hidden on the first and on the last step. With five screens it shows at
    // positions 1 to 3.
    previousButton.setVisible (position > 0 && position < screens.size() - 1);

    repaint();
    resized();
}

void ScreenManager::goToNextScreen()
{
    const int position = screens.indexOf (currentScreen);
    // From the last screen this goes back to index 0. A current screen that is not in the list
    // gives index -1, and -1 + 1 also lands on index 0.
    setCurrentScreen (screens[position < screens.size() - 1 ? position + 1 : 0]);
}

void ScreenManager::goToPreviousScreen()
{
    const int position = screens.indexOf (currentScreen);
    // On the first screen, or on one not in the list, nothing happens.
    if (position > 0)
        setCurrentScreen (screens[position - 1]);
}

void ScreenManager::screenFinished (AppScreen* screen)
{
    // A screen that is no longer shown (an upload that ended after the user stepped
    // back) must not change the step.
    if (screen == nullptr || screen != currentScreen)
        return;

    goToNextScreen();
}

void ScreenManager::goToScreen (int screenId)
{
    for (auto* screen : screens)
    {
        if (screen->screenId == screenId)
        {
            // An id that no screen has is ignored, and so is the id of the screen already shown.
            if (screen != currentScreen)
                setCurrentScreen (screen);
            return;
        }
    }
}

void ScreenManager::buttonClicked (juce::Button* button)
{
    if (button == &previousButton)
        goToPreviousScreen();
}

void ScreenManager::resized()
{
    // The header is headerHeight pixels high, or the whole height if smaller. The screen fills the
    // rest.
    const int top = juce::jmin (getHeight(), headerHeight);
    const int bodyHeight = getHeight() - top;

    if (currentScreen != nullptr)
        currentScreen->setBounds (0, top, getWidth(), bodyHeight);

    // The back button is a 20-pixel square, centred in a left strip up to 100 pixels wide and
    // vertically centred on the body.
    previousButton.setBounds ((juce::jmin (getWidth(), 100) - 20) / 2,
                              top + (bodyHeight - 20) / 2, 20, 20);
}

void ScreenManager::paint (juce::Graphics& g)
{
    const int n = screens.size();
    // Fewer than two steps draw nothing, which also keeps stepX from dividing by n - 1 = 0.
    if (n < 2)
        return;

    const int current = screens.indexOf (currentScreen);
    // Steps are spread evenly between 40-pixel margins. Width 480 and n = 5 give aw = 400, so the
    // dots sit at x = 40, 140, 240, 340 and 440.
    const int aw = juce::jmax (0, getWidth() - 80);
    const int ah = juce::jmax (0, juce::jmin (getHeight(), headerHeight) - 20);
    const int lineY = 10 + ah / 2;

    auto stepX = [n, aw] (int i)
    {
        return 40 + (int) (((float) i / (float) (n - 1)) * (float) aw);
    };

    const juce::Colour green (0xff32cd32), grey (0xff555555), orange (0xffffa500);

    for (int i = 1; i < n; ++i)
    {
        // The segment ending at step i is green once that step has been reached.
        g.setColour (i <= current ? green : grey);
        g.drawLine ((float) stepX (i - 1), (float) lineY, (float) stepX (i), (float) lineY, 1.0f);
    }

    for (int i = 0; i < n; ++i)
    {
        g.setColour (i == current ? orange : (i < current ? green : grey));
        const int x = stepX (i);
        g.fillEllipse ((float) (x - 4), (float) (lineY - 4), 8.0f, 8.0f);
        g.drawText (screens[i]->getName(), x - 50, lineY - 26, 100, 20,
                    juce::Justification::centred, true);
    }
}
