#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <csignal>

// Starts JUCE so that the message thread exists; tests pump the loop with the
// helpers in MessageLoop.h.
int main (int argc, char** argv)
{
    // A peer that goes away (the X server, a loopback client, a child's pipe) must
    // fail the write that meets it, not end the whole test process unreported.
    std::signal (SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}

// In a sanitizer build every report fails the test. The suppression files list
// what lies outside our code, each entry with its reason. Settings in the
// environment still win over these.
#define BRINDLEX_SUPPRESSIONS(file) "suppressions=" BRINDLEX_SOURCE_DIR "/tests/" file

extern "C"
{
    const char* __asan_default_options();
    const char* __lsan_default_options();
    const char* __ubsan_default_options();
    const char* __tsan_default_options();
}

extern "C" const char* __asan_default_options() { return "detect_leaks=1"; }
extern "C" const char* __lsan_default_options() { return BRINDLEX_SUPPRESSIONS ("lsan.supp"); }
extern "C" const char* __ubsan_default_options() { return BRINDLEX_SUPPRESSIONS ("ubsan.supp") ":halt_on_error=1:print_stacktrace=1"; }
extern "C" const char* __tsan_default_options() { return BRINDLEX_SUPPRESSIONS ("tsan.supp") ":halt_on_error=1"; }
