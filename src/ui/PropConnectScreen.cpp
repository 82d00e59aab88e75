/*
 * Runs the connect step. It listens to the prop manager, and on each change of props it works out
 * whether the user may go on: at least one prop must be listed, with no differing hardware
 * revisions. It then repaints the instruction text, which is built from the prop type and the
 * list. The help links and the next button are laid out in the bottom band. Activation clears the
 * props and checks the devices again, unless an upload is running. Clicks on either help label
 * open the article for the current prop type.
 */
#include "ui/PropConnectScreen.h"
#include "ui/HelpLinks.h"
#include "common/PropTypes.h"

PropConnectScreen::PropConnectScreen()
    : AppScreen ("Connect Props", 2)
{
    // This call may create the manager. The destructor uses the form that does not create one.
    if (auto* manager = PropManager::getInstance())
        manager->notifier.addListener (this);

    addAndMakeVisible (nextButton);
    nextButton.addListener (this);
    // The button stays disabled until updateState finds props that may go on.
    nextButton.setEnabled (false);

    HelpLinks::makeClickable (helpLabel, "need help? click here.", juce::Colour (0xffadd8e6), this);
    addAndMakeVisible (helpLabel);

    HelpLinks::makeClickable (resetLabel, "click here for reset instructions.", juce::Colour (0xffb469b4), this);
    addAndMakeVisible (resetLabel);
}

PropConnectScreen::~PropConnectScreen()
{
    if (auto* manager = PropManager::getInstanceWithoutCreating())
        manager->notifier.removeListener (this);
}

void PropConnectScreen::screenActivated()
{
    auto* manager = PropManager::getInstance();
    if (manager == nullptr)
        return;

    // Coming back here while props still flash (back from "Upload"): deleting them
    // would cut their uploads short and leave the scan suspended for good. They stay
    // listed instead; the scan resumes by itself once the upload has ended.
    if (manager->isUploading)
    {
        // Nothing is cleared here. Only the button, the reset link and the text are refreshed from
        // the props still listed.
        updateState();
        repaint();
        return;
    }

    // Otherwise the step starts again from an empty list and a fresh device check.
    manager->clearProps();
    manager->checkDevices();
}

void PropConnectScreen::newMessage (const PropManager::PropManagerEvent& event)
{
    // Other event types leave the screen as it is.
    if (event.type == PropManager::PropManagerEvent::propsChanged)
    {
        updateState();
        repaint();
    }
}

void PropConnectScreen::updateState()
{
    auto* manager = PropManager::getInstanceWithoutCreating();
    const int numProps = manager != nullptr ? manager->props.size() : 0;
    hwRevMismatch = manager != nullptr && manager->revisionsDiffer();

    // The reset link shows only while no prop is found. resized must run after this because that
    // link's visibility changes how the band is split.
    resetLabel.setVisible (numProps == 0);
    nextButton.setEnabled (numProps > 0 && ! hwRevMismatch);
    resized();
}

void PropConnectScreen::resized()
{
    const int w = getWidth(), h = getHeight();
    // The bottom band is 100 pixels high, or the whole height if smaller. The help link takes up
    // to 20 pixels, the reset link up to 20 when visible, and the button is centred in the rest.
    // For h = 600: help spans 500–520, reset 520–540, 60 pixels remain, and the button sits at y =
    // 540 + 10 = 550.
    const int bandHeight = juce::jmin (h, 100);
    int top = h - bandHeight;
    int remaining = bandHeight;

    const int helpHeight = juce::jmin (20, remaining);
    helpLabel.setBounds (0, top, w, helpHeight);
    top += helpHeight;
    remaining -= helpHeight;

    if (resetLabel.isVisible())
    {
        const int resetHeight = juce::jmin (20, remaining);
        resetLabel.setBounds (0, top, w, resetHeight);
        top += resetHeight;
        remaining -= resetHeight;
    }

    nextButton.setBounds ((w - 100) / 2, top + (remaining - 40) / 2, 100, 40);
}

juce::Rectangle<int> PropConnectScreen::getTextArea() const
{
    const int h = getHeight();
    // The text starts 10 pixels down and stops 200 pixels above the bottom, clamped so the height
    // never goes below zero. h = 600 gives y 10 and height 390; h = 150 gives height 0.
    const int top = juce::jmin (10, h);
    const int rest = h - top;
    return { 0, top, getWidth(), rest - juce::jmin (200, rest) };
}

juce::String PropConnectScreen::buildText() const
{
    auto* manager = PropManager::getInstanceWithoutCreating();
    // With no manager the screen counts as type 0 with no props. Because only type 1 is tested
    // below, type 0 gets the second set of wording.
    const int propType = manager != nullptr ? manager->propType : 0;
    const int n = manager != nullptr ? manager->props.size() : 0;

    juce::String text;

    if (propType == 1)
        text << "Connect your tessely(s) now \n\n"
                "- when connected you should see it in the updater and it should light up blue. \n\n"
                "- older tesselys may not turn blue when connected, but should show up in the updater. \n\n"
                "- If your tessely does NOT connect to the updater, try a RESET while plugged in and turned on."
                "Click on the button below for reset instructions. \n\n"
                "- tessely lights do not reliably auto-connect to the updater, you may need to do a reset, \n"
                "or you can \"save\" P5M10 to connect. (navigate to P5M10 (bright red) and hold for about 7 sec. \n"
                "until the light is back on, then let go, it should connect)";
    else
        text << "Connect your orvane prop(s) now";

    // With nothing connected, the text ends with the hint about connecting several props at once,
    // and no list follows.
    if (n == 0)
    {
        if (propType == 1)
            text << "\n\nupdating multiple tesselys ? \n"
                    "you can use a USB hub to update them all at once!\n"
                    "connect them all via USB, then click the next step button below. \n"
                    "NOTE: saved settingsand favorites are retained after update, \n"
                    "grouping might be lost depending on version, \n"
                    "and favorites might look different due to difference in mode / adjust.";
        else
            text << "\n\nupdating multiple orvane props? \n"
                    "if they are the same props/use the same firmware, you can use a USB hub to update them all at once. \n"
                    "connect them all via USB, then click the next step button below";
        return text;
    }

    text << "\n\n-------   CONNECTED PROPS   ----------\n\n";

    // A revision mismatch replaces the count line with a warning, but the props are still listed
    // below it.
    if (hwRevMismatch)
        text << "different hardware revisions have been detected in the connected props.\n"
                "please only connect props of the same revision.\n\n";
    else
        text << juce::String (n) << " "
             << propTypeDisplayNames[juce::jlimit (0, numPropTypes - 1, propType)].toLowerCase()
             << " connected:\n";

    for (int i = 0; i < n; ++i)
    {
        if (i > 0)
            text << "\n";
        // The props are numbered from zero, in the manager's order.
        text << "[" << juce::String (i) << "] " << manager->props[i]->description;
    }

    return text;
}

void PropConnectScreen::paint (juce::Graphics& g)
{
    auto* manager = PropManager::getInstanceWithoutCreating();
    const int n = manager != nullptr ? manager->props.size() : 0;

    g.setColour (juce::Colour (0xffd3d3d3));
    // The line limit grows with the list: one line per prop plus one.
    g.drawFittedText (buildText(), getTextArea(), juce::Justification::centredTop, n + 1);
}

void PropConnectScreen::buttonClicked (juce::Button* button)
{
    if (button == &nextButton)
        notifyScreenFinished();
}

void PropConnectScreen::mouseDown (const juce::MouseEvent& event)
{
    auto* manager = PropManager::getInstanceWithoutCreating();
    // Type 0 (no manager) is not 2, so HelpLinks gives it the type-1 articles.
    const int propType = manager != nullptr ? manager->propType : 0;

    // Both labels send their clicks here through makeClickable. The event's component tells which
    // one was clicked.
    if (event.eventComponent == &helpLabel)
        HelpLinks::open (HelpLinks::updateArticle (propType));
    else if (event.eventComponent == &resetLabel)
        HelpLinks::open (HelpLinks::secondArticle (propType));
}
