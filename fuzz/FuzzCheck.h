#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstdlib>

/** libFuzzer's entry point, defined once by each target. */
extern "C" int LLVMFuzzerTestOneInput (const juce::uint8* bytes, size_t size);

/** A promise of the program that the input broke: reported and turned into a
    crash, so libFuzzer keeps the input. */
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (! (condition))                                                             \
        {                                                                              \
            std::fprintf (stderr, "promise broken: %s (%s:%d)\n", #condition,          \
                          __FILE__, __LINE__);                                         \
            std::abort();                                                              \
        }                                                                              \
    } while (false)

namespace fuzzcheck
{
    /** The path the file system would reach for path, with "." and ".." resolved
        lexically; separators are the given characters. */
    inline juce::String resolvedPath (const juce::String& path, const char* separators)
    {
        juce::StringArray parts;
        parts.addTokens (path, separators, {});

        juce::StringArray kept;
        for (const auto& part : parts)
        {
            if (part.isEmpty() || part == ".")
                continue;

            if (part == "..")
            {
                if (! kept.isEmpty())
                    kept.remove (kept.size() - 1);
            }
            else
                kept.add (part);
        }

        return "/" + kept.joinIntoString ("/");
    }

    /** Whether a file lies inside folder (or is the folder) once the path is
        resolved, both with the separators of this system and with those of Windows. */
    inline bool staysInside (const juce::File& file, const juce::File& folder)
    {
        for (const auto* separators : { "/", "/\\" })
        {
            const auto base = resolvedPath (folder.getFullPathName(), separators);
            const auto path = resolvedPath (file.getFullPathName(), separators);

            if (path != base && ! path.startsWith (base + "/"))
                return false;
        }

        return true;
    }
}
