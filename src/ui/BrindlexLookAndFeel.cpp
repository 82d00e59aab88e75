/*
 * Defines the program's named colours and installs them in two places: LookAndFeel_V4's colour
 * scheme, and the per-widget colour ids that components look up.
 */
#include "ui/BrindlexLookAndFeel.h"

const juce::Colour BrindlexLookAndFeel::mainBackground   (0xff222222);
const juce::Colour BrindlexLookAndFeel::dialogBackground (0xff555555);
const juce::Colour BrindlexLookAndFeel::text             (0xffd3d3d3);
const juce::Colour BrindlexLookAndFeel::helpText         (0xffadd8e6);
const juce::Colour BrindlexLookAndFeel::resetText        (0xffb469b4);
const juce::Colour BrindlexLookAndFeel::progress         (0xff32cd32);
const juce::Colour BrindlexLookAndFeel::current          (0xffffa500);
const juce::Colour BrindlexLookAndFeel::failure          (0xffff4500);

// The ColourScheme constructor takes its colours by position, in the order named by the trailing
// comments; a swap there recolours the wrong UI parts.
BrindlexLookAndFeel::BrindlexLookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::ColourScheme (
          mainBackground,              // windowBackground
          dialogBackground,            // widgetBackground
          juce::Colour (0xff333333),   // menuBackground
          juce::Colour (0xff777777),   // outline
          text,                        // defaultText
          juce::Colour (0xff444444),   // defaultFill
          juce::Colours::white,        // highlightedText
          juce::Colour (0xff3a6e3a),   // highlightedFill
          text))                       // menuText
{
    // These ids are set explicitly on top of the scheme, so windows, alerts, labels, buttons and
    // combo boxes all use the shared background and text constants; the progress bar fill takes
    // the progress colour.
    setColour (juce::ResizableWindow::backgroundColourId, mainBackground);
    setColour (juce::DocumentWindow::textColourId, text);
    setColour (juce::AlertWindow::backgroundColourId, dialogBackground);
    setColour (juce::AlertWindow::textColourId, text);
    setColour (juce::Label::textColourId, text);
    setColour (juce::TextButton::textColourOffId, text);
    setColour (juce::ComboBox::textColourId, text);
    setColour (juce::ProgressBar::foregroundColourId, progress);
}
