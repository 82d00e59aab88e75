#include <gtest/gtest.h>
#include <X11/Xlib.h>

// JUCE installs its forgiving X error handlers only inside a JUCEApplication.
// Without a window manager (Xvfb) some of its window-state queries name atoms
// that do not exist, and Xlib's default handler would end the test process.
namespace
{
    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    struct XErrorGuard : ::testing::Environment
    {
        void SetUp() override { XSetErrorHandler (ignoreXError); }
    };

    [[maybe_unused]] auto* const guard = ::testing::AddGlobalTestEnvironment (new XErrorGuard);
}
