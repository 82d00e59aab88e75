/*
 * Picks one of two help addresses from the build configuration by prop type and opens them, either
 * through a function installed by tests or in the desktop browser. It also gives labels the look
 * of clickable help texts that report their clicks to a listener.
 */
#include "ui/HelpLinks.h"
#include <BuildConfig.h>
#include "common/DesktopLaunch.h"

namespace
{
    // A function-local static is created on first use, so the hook exists whatever the order of
    // static setup. It stays empty until a test sets it.
    std::function<void (const juce::URL&)>& testOpener()
    {
        static std::function<void (const juce::URL&)> opener;
        return opener;
    }
}

juce::URL HelpLinks::updateArticle (int propType)
{
    return juce::URL (propType == 2 ? BuildConfig::helpType2UpdateURL : BuildConfig::helpType1UpdateURL);
}

juce::URL HelpLinks::secondArticle (int propType)
{
    return juce::URL (propType == 2 ? BuildConfig::helpType2SecondURL : BuildConfig::helpType1SecondURL);
}

void HelpLinks::open (const juce::URL& url)
{
    if (testOpener())
        testOpener() (url);
    else
        DesktopLaunch::openInBrowser (url);
}

void HelpLinks::setOpenerForTests (std::function<void (const juce::URL&)> opener)
{
    testOpener() = std::move (opener);
}

void HelpLinks::makeClickable (juce::Label& label, const juce::String& text, juce::Colour colour,
                              juce::MouseListener* clickListener)
{
    label.setColour (juce::Label::textColourId, colour);
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (juce::Justification::centred);
    label.setMouseCursor (juce::MouseCursor::PointingHandCursor);
    label.addMouseListener (clickListener, false);
}
