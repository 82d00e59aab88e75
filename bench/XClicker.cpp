/*
 * Moves the pointer and clicks through the XTest extension on a display connection of its own; the
 * constructor keeps that connection only when XTest answers, and otherwise closes it and leaves
 * display null.
 */
#include "XClicker.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

XClicker::XClicker()
{
    auto* d = XOpenDisplay (nullptr);
    if (d == nullptr)
        return;

    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (! XTestQueryExtension (d, &eventBase, &errorBase, &major, &minor))
    {
        XCloseDisplay (d);
        return;
    }

    display = d;
}

XClicker::~XClicker()
{
    if (display != nullptr)
        XCloseDisplay (static_cast<Display*> (display));
}

void XClicker::moveTo (int x, int y)
{
    auto* d = static_cast<Display*> (display);
    XTestFakeMotionEvent (d, DefaultScreen (d), x, y, CurrentTime);
    XFlush (d);
}

void XClicker::click()
{
    auto* d = static_cast<Display*> (display);
    // A press followed at once by a release makes one left click.
    XTestFakeButtonEvent (d, 1, True, CurrentTime);
    XTestFakeButtonEvent (d, 1, False, CurrentTime);
    // Xlib buffers requests, so the flush sends the events now rather than with some later
    // request.
    XFlush (d);
}

void XClicker::ignoreXErrors()
{
    // Returning 0 lets Xlib carry on past the error instead of ending the process.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
}
