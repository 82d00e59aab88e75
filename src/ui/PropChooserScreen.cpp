/*
 * Builds the first step: one image button and one caption for each of prop types 1 and 2, spread
 * side by side. A click hands the chosen type to the prop manager and advances the wizard. Buttons
 * and labels sit in parallel arrays, so index k means type k + 1 in the constructor, in resized
 * and in buttonClicked.
 */
#include "ui/PropChooserScreen.h"
#include "common/PropTypes.h"
#include "props/PropManager.h"
#include <BinaryData.h>

PropChooserScreen::PropChooserScreen()
    : AppScreen ("Prop Type", 0)
{
    for (int type = 1; type <= 2; ++type)
    {
        // The picture is looked up among the embedded resources under the type's name plus "_png".
        // A missing resource gives an empty image instead of failing.
        const auto resourceName = propTypeNames[type] + "_png";
        int size = 0;
        const char* data = BinaryData::getNamedResource (resourceName.toRawUTF8(), size);
        const auto image = data != nullptr ? juce::ImageCache::getFromMemory (data, size) : juce::Image();

        auto* button = new juce::ImageButton();
        // The first flag sizes each button to its image, so resized only has to place it by its
        // centre. The normal state is drawn at 0.8 opacity, and the hover and pressed states at
        // full opacity.
        button->setImages (true, false, true,
                           image, 0.8f, juce::Colour (0x00ffffff),
                           image, 1.0f, juce::Colour (0x00ffffff),
                           image, 1.0f, juce::Colour (0x1affff00),
                           0.0f);
        addAndMakeVisible (button);
        propButtons.add (button);
        button->addListener (this);

        auto* label = new juce::Label (propTypeNames[type], propTypeDisplayNames[type].toLowerCase());
        label->setColour (juce::Label::textColourId, juce::Colour (0xffd3d3d3));
        addAndMakeVisible (label);
        propLabels.add (label);
        label->setJustificationType (juce::Justification::centred);
    }

    setRepaintsOnMouseActivity (true);
}

void PropChooserScreen::resized()
{
    const int cx = getWidth() / 2;
    const int cy = getHeight() / 2;
    const int n = propButtons.size();

    for (int k = 0; k < n; ++k)
    {
        auto* button = propButtons[k];
        // The n buttons are 200 pixels apart and symmetric about the centre. With n = 2, k = 0
        // gives cx - 100 and k = 1 gives cx + 100.
        const int x = cx + (int) (((float) k - (float) n * 0.5f + 0.5f) * 200.0f);
        button->setCentrePosition (x, cy);

        if (auto* label = propLabels[k])
            label->setBounds (x - 50, cy + button->getHeight() / 2 + 10, 100, 20);
    }
}

void PropChooserScreen::paint (juce::Graphics& g)
{
    g.setColour (juce::Colour (0xffd3d3d3));
    g.drawFittedText ("before connecting your props, select the prop type below.",
                      getInstructionArea(), juce::Justification::centred, 3);

    for (auto* button : propButtons)
    {
        // The frame colour follows the pointer only because the constructor turned on repaints on
        // mouse activity.
        g.setColour (button->isMouseOver (false) ? juce::Colour (0xffadd8e6) : juce::Colour (0xff555555));
        g.drawRoundedRectangle (button->getBounds().toFloat(), 2.0f, 2.0f);
    }
}

juce::Rectangle<int> PropChooserScreen::getInstructionArea() const
{
    return { 20, 20, juce::jmax (0, getWidth() - 40), juce::jmax (0, juce::jmin (getHeight(), 100) - 40) };
}

void PropChooserScreen::buttonClicked (juce::Button* button)
{
    // A sender that is not one of these buttons gives index -1 and is ignored.
    const int index = propButtons.indexOf (dynamic_cast<juce::ImageButton*> (button));
    if (index < 0)
        return;

    // Setting the type deletes every prop; props that still flash (the user stepped
    // back from "Upload") must not be cut off, so the new type waits for the upload
    // to end.
    if (auto* manager = PropManager::getInstance())
        manager->setPropTypeWhenIdle (index + 1);

    // The screen advances even when no prop manager exists.
    notifyScreenFinished();
}
