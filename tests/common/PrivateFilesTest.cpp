#include <gtest/gtest.h>

#include "common/PrivateFiles.h"

#include <set>
#include <sys/stat.h>

// Private folders and temporary files get names that nobody can know in advance.

// juce::Random::getSystemRandom is one 48-bit generator shared by the whole
// program: whoever learns its state (from a few of its outputs) knows every
// name it will give. A name must not be what that generator would have given.
TEST (PrivateFiles, NamesDoNotComeFromTheSharedGenerator)
{
    const auto parent = juce::File::createTempFile ("private");
    ASSERT_TRUE (parent.createDirectory());

    for (int round = 0; round < 3; ++round)
    {
        auto same = juce::Random::getSystemRandom();

        juce::String predicted ("p-");
        for (int i = 0; i < 12; ++i)
            predicted << "abcdefghijklmnopqrstuvwxyz0123456789"[same.nextInt (36)];

        const auto folder = PrivateFiles::createPrivateFolder (parent, "p-");
        ASSERT_TRUE (folder.isDirectory());
        EXPECT_NE (folder.getFileName(), predicted);

        struct stat info;
        ASSERT_TRUE (PrivateFiles::statNoFollow (folder, info));
        EXPECT_EQ (info.st_mode & 07777, 0700u);
    }

    // From the system's randomness: no repeats, the length asked for.
    std::set<juce::String> names;
    for (int i = 0; i < 1000; ++i)
    {
        const auto name = PrivateFiles::randomName (16);
        EXPECT_EQ (name.length(), 16);
        EXPECT_TRUE (name.containsOnly ("abcdefghijklmnopqrstuvwxyz234567")) << name;
        names.insert (name);
    }
    EXPECT_EQ (names.size(), 1000u);

    parent.deleteRecursively();
}
