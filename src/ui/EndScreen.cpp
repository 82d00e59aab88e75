/*
 * Shows the success message and two buttons: one finishes the sequence, the other jumps back to
 * the screen where more props are connected.
 */
#include "ui/EndScreen.h"

EndScreen::EndScreen()
    : AppScreen ("Complete", 4)
{
    for (auto* button : { &startAgainButton, &uploadMoreButton })
    {
        button->addListener (this);
        addAndMakeVisible (button);
    }
}

void EndScreen::buttonClicked (juce::Button* button)
{
    // "Start again" only reports this screen as finished; the listeners decide what comes next.
    if (button == &startAgainButton)
        notifyScreenFinished();
    else if (button == &uploadMoreButton)
        notifyGoToScreen (connectScreenId);
}

void EndScreen::resized()
{
    const int w = getWidth(), h = getHeight();
    const int c = (w - 100) / 2;
    const int m = juce::jmin (h, 100);
    // The buttons sit centred in a bottom strip at most 100 px high; for example, h = 300 gives m
    // = 100 and y = 230, and w = 600 gives c = 250, with the buttons at x 140 and 310.
    const int y = h - m + (m - 20) / 2 - 10;

    startAgainButton.setBounds (c - 110, y, 120, 40);
    uploadMoreButton.setBounds (c + 60, y, 180, 40);
}

void EndScreen::paint (juce::Graphics& g)
{
    g.setColour (juce::Colour (0xffd3d3d3));
    g.drawFittedText ("update successful.\nready to flow ...", getLocalBounds(),
                      juce::Justification::centred, 3, 0.0f);
}
