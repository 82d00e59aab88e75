/*
 * Fills the window dark grey and keeps the screen manager sized to the whole area.
 */
#include "app/MainComponent.h"

MainComponent::MainComponent()
{
    addAndMakeVisible (screenManager);
    setSize (800, 600);
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff222222));
}

void MainComponent::resized()
{
    screenManager.setBounds (0, 0, getWidth(), getHeight());
}
