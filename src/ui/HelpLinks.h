#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

/** The help articles behind the clickable help texts, per prop type. */
namespace HelpLinks
{
    /** Type 2 gets the Orvane article, every other type the Tessely one. */
    juce::URL updateArticle (int propType);

    /** Type 1: resetting a prop; type 2: trouble with grouping. */
    juce::URL secondArticle (int propType);

    /** Opens the address in the default browser. */
    void open (const juce::URL& url);

    /** Makes a label a centred clickable text in the given colour, with a
        pointing hand, whose clicks reach `clickListener`. */
    void makeClickable (juce::Label& label, const juce::String& text, juce::Colour colour,
                        juce::MouseListener* clickListener);

    /** Replaces the browser for tests; an empty function restores it. */
    void setOpenerForTests (std::function<void (const juce::URL&)> opener);
}
