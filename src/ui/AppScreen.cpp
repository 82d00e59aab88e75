/*
 * Stores the screen's fixed id and relays "finished" and "go to screen" requests to every
 * registered ScreenListener.
 */
#include "ui/AppScreen.h"

AppScreen::AppScreen (const juce::String& name, int id)
    : juce::Component (name), screenId (id)
{
}

AppScreen::~AppScreen() = default;

void AppScreen::addScreenListener (ScreenListener* listener)
{
    // A null listener is never stored, so the later calls reach only real listeners.
    if (listener != nullptr)
        screenListeners.add (listener);
}

void AppScreen::removeScreenListener (ScreenListener* listener)
{
    screenListeners.remove (listener);
}

void AppScreen::notifyScreenFinished()
{
    screenListeners.call ([this] (ScreenListener& l) { l.screenFinished (this); });
}

void AppScreen::notifyGoToScreen (int id)
{
    screenListeners.call ([id] (ScreenListener& l) { l.goToScreen (id); });
}
