#include "app/BrindlexUpdaterApplication.h"

// JUCE's start-up macro: the platform entry point that creates the application.
START_JUCE_APPLICATION (BrindlexUpdaterApplication)
