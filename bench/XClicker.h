#pragma once

// Mouse clicks sent through the X server with XTest, from a connection of their
// own: they reach a window as a user's clicks do, through the window system's input.
// Kept apart from JUCE's headers, with which Xlib's macros clash.

class XClicker
{
public:
    XClicker();
    ~XClicker();

    /** Whether the display could be opened and has the XTest extension. */
    bool isReady() const { return display != nullptr; }

    /** Moves the pointer to a point in screen coordinates. */
    void moveTo (int x, int y);
    /** Presses and releases the left button where the pointer is, and flushes. */
    void click();

    /** JUCE installs its forgiving X error handlers only inside a JUCEApplication.
        Without a window manager (Xvfb) some of its window-state queries name atoms
        that do not exist, and Xlib's default handler would end the process. */
    static void ignoreXErrors();

private:
    void* display = nullptr;

    XClicker (const XClicker&) = delete;
    XClicker& operator= (const XClicker&) = delete;
};
