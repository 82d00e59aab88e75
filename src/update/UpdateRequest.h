#pragma once

#include <juce_core/juce_core.h>

namespace UpdateRequest
{
    constexpr int maxRedirects = 5;

    /** A GET of the update description or a signature: its status code is
        written to statusCode, redirects are followed. */
    inline juce::URL::InputStreamOptions options (int* statusCode, int timeoutMs)
    {
        return juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                   .withConnectionTimeoutMs (timeoutMs)
                   .withNumRedirectsToFollow (maxRedirects)
                   .withStatusCode (statusCode);
    }
}
