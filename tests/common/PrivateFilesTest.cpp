#include <gtest/gtest.h>

#include "common/PrivateFiles.h"

#include <set>
#include <sys/stat.h>

// Private folders and temporary files get names that nobody can know in advance.

namespace
{
    // Calls into juce::Random made on this thread from outside JUCE's own objects
    // (tests/common/CMakeLists.txt routes them through the wrappers below).
    thread_local int juceRandomUses = 0;
}

#define BRINDLEX_COUNTED(returnType, symbol, parameters, arguments) \
    extern "C" returnType __real_##symbol parameters; \
    extern "C" returnType __wrap_##symbol parameters { ++juceRandomUses; return __real_##symbol arguments; }

BRINDLEX_COUNTED (void,          _ZN4juce6RandomC1Ev,                   (juce::Random* r),                     (r))
BRINDLEX_COUNTED (void,          _ZN4juce6RandomC1Ex,                   (juce::Random* r, juce::int64 seed),   (r, seed))
BRINDLEX_COUNTED (juce::Random*, _ZN4juce6Random15getSystemRandomEv,    (),                                    ())
BRINDLEX_COUNTED (int,           _ZN4juce6Random7nextIntEv,             (juce::Random* r),                     (r))
BRINDLEX_COUNTED (int,           _ZN4juce6Random7nextIntEi,             (juce::Random* r, int max),            (r, max))
BRINDLEX_COUNTED (int,           _ZN4juce6Random7nextIntENS_5RangeIiEE, (juce::Random* r, juce::Range<int> v), (r, v))
BRINDLEX_COUNTED (juce::int64,   _ZN4juce6Random9nextInt64Ev,           (juce::Random* r),                     (r))
BRINDLEX_COUNTED (bool,          _ZN4juce6Random8nextBoolEv,            (juce::Random* r),                     (r))
BRINDLEX_COUNTED (float,         _ZN4juce6Random9nextFloatEv,           (juce::Random* r),                     (r))
BRINDLEX_COUNTED (double,        _ZN4juce6Random10nextDoubleEv,         (juce::Random* r),                     (r))
BRINDLEX_COUNTED (void,          _ZN4juce6Random16fillBitsRandomlyEPvm, (juce::Random* r, void* p, size_t n),  (r, p, n))

#undef BRINDLEX_COUNTED

// juce::Random is a 48-bit linear generator: whoever learns its state (from a
// few of its outputs) knows every name it will give. getSystemRandom is one such
// generator shared by the whole program; a fresh one, however it is seeded, gives
// names whose letters betray its state just the same. Its outputs cannot be told
// from true randomness by a quick test of the names (recovering a state from the
// top bits of its outputs takes lattice reduction), so this test watches
// juce::Random itself: making names must neither make one, nor take the shared
// one, nor draw from any, and the shared generator's state stays where it was.
TEST (PrivateFiles, NamesNeverComeFromJuceRandom)
{
    const auto parent = juce::File::createTempFile ("private");
    ASSERT_TRUE (parent.createDirectory());

    // The wrappers are in place: a use here is seen.
    juceRandomUses = 0;
    juce::Random().nextInt();
    ASSERT_EQ (juceRandomUses, 2);

    const auto sharedState = juce::Random::getSystemRandom().getSeed();
    juceRandomUses = 0;

    for (int round = 0; round < 3; ++round)
    {
        const auto folder = PrivateFiles::createPrivateFolder (parent, "p-");
        ASSERT_TRUE (folder.isDirectory());

        struct stat info;
        ASSERT_TRUE (PrivateFiles::statNoFollow (folder, info));
        EXPECT_EQ (info.st_mode & 07777, 0700u);
    }

    EXPECT_FALSE (PrivateFiles::randomName (16).isEmpty());
    EXPECT_EQ (juceRandomUses, 0);
    EXPECT_EQ (juce::Random::getSystemRandom().getSeed(), sharedState);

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
