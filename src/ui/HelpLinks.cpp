#include "ui/HelpLinks.h"
#include <BuildConfig.h>

namespace
{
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
        url.launchInDefaultBrowser();
}

void HelpLinks::setOpenerForTests (std::function<void (const juce::URL&)> opener)
{
    testOpener() = std::move (opener);
}
