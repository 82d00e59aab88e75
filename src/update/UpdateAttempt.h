#pragma once

#include "common/PrivateFiles.h"

#include <memory>

/** The private folder of one update attempt: the download, its unpacked files
    and an installer's copy live there and nowhere else. Its random name and mode
    0700 keep other users out; a lock file held (flock) for the attempt's life
    tells another running copy of the program that the folder is in use. */
class UpdateAttempt
{
public:
    /** A new attempt folder inside parent, named prefix + random letters; null
        when it cannot be made. */
    static std::unique_ptr<UpdateAttempt> create (const juce::File& parent, const juce::String& prefix);

    /** Lets go of the lock; the folder stays unless remove() was called. */
    ~UpdateAttempt() = default;

    const juce::File& getFolder() const noexcept { return folder; }

    /** Deletes the folder with everything in it. */
    void remove();

    /** Empties folder of what no running attempt holds (folders of ended
        attempts, files left by earlier updates), and deletes it when nothing is
        left. A folder still being set up, without its lock yet, is left alone
        for a while. */
    static void removeStale (const juce::File& folder);

    static constexpr const char* lockFileName = ".lock";

    /** How an attempt's folder in update_temp is named: this + random letters. */
    static constexpr const char* attemptPrefix = "attempt-";

private:
    UpdateAttempt (const juce::File& f, PrivateFiles::Fd l) : folder (f), lock (std::move (l)) {}

    juce::File folder;
    PrivateFiles::Fd lock;
};
