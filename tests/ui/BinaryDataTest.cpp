/*
 * Checks that the embedded resource table returns each named picture as a PNG with the expected
 * pixel size, and that any unknown, differently spelled or null name gives a null pointer with the
 * size set to zero.
 */
#include <gtest/gtest.h>
#include <BinaryData.h>
#include <juce_gui_basics/juce_gui_basics.h>

TEST (BinaryData, NamedResourcesAreThePictures)
{
    struct Case { const char* name; int w, h; };
    const Case cases[] = { { "Tessely_png", 144, 96 }, { "Vurn_png", 140, 93 }, { "icon_png", 692, 692 } };
    for (const auto& c : cases)
    {
        int size = -1;
        const char* data = BinaryData::getNamedResource (c.name, size);
        ASSERT_NE (data, nullptr) << c.name;
        EXPECT_GT (size, 8) << c.name;
        // A PNG file begins with one non-text byte followed by the letters "PNG", so bytes 1 to 3
        // are compared.
        EXPECT_EQ (juce::String::fromUTF8 (data + 1, 3), "PNG") << c.name;
        const auto image = juce::ImageFileFormat::loadFrom (data, (size_t) size);
        EXPECT_EQ (image.getWidth(), c.w) << c.name;
        EXPECT_EQ (image.getHeight(), c.h) << c.name;
    }
}

TEST (BinaryData, MissingNamesGiveNothing)
{
    // The lookup is exact: changing case or replacing the underscore with a dot both count as
    // missing names.
    for (const char* name : { (const char*) nullptr, "", "tessely_png", "Tessely.png", "Orvane_png", "NotSet_png" })
    {
        int size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (name, size), nullptr) << (name != nullptr ? name : "(null)");
        // The size starts at -1, so this shows that a failed lookup also writes zero.
        EXPECT_EQ (size, 0);
    }
}
