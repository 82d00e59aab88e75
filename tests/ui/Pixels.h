#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ui_test
{
    /** Paints the component with its children into an image of its size. */
    inline juce::Image snapshot (juce::Component& c)
    {
        return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
    }

    inline bool near (juce::Colour a, juce::Colour b, int tolerance = 12)
    {
        return std::abs (a.getRed() - b.getRed()) <= tolerance
            && std::abs (a.getGreen() - b.getGreen()) <= tolerance
            && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
    }

    /** The colour of the most opaque pixel in the area (text strokes, thin lines). */
    inline juce::Colour strongestPixel (const juce::Image& image, juce::Rectangle<int> area)
    {
        juce::Colour best = juce::Colours::transparentBlack;
        area = area.getIntersection (image.getBounds());
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                auto c = image.getPixelAt (x, y);
                if (c.getAlpha() > best.getAlpha())
                    best = c;
            }
        return best;
    }

    /** Whether any pixel in the area is close to the colour. */
    inline bool containsColour (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour,
                                int tolerance = 12, int minAlpha = 200)
    {
        area = area.getIntersection (image.getBounds());
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                auto c = image.getPixelAt (x, y);
                if (c.getAlpha() >= minAlpha && near (c, colour, tolerance))
                    return true;
            }
        return false;
    }
}
