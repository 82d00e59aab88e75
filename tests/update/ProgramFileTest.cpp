#include <gtest/gtest.h>

#include "update/ProgramFile.h"

#include <climits>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// The self-update finds the program's folder through ProgramFile: it must be
// the folder of the file that runs, whatever folder the program was started in.

namespace
{
    const char* const probeVariable = "BRINDLEX_PROGRAM_FILE_PROBE";

    /** The running test program's path, found without ProgramFile. */
    juce::File thisTestProgram()
    {
        char path[PATH_MAX];
        return ::realpath ("/proc/self/exe", path) != nullptr ? juce::File (path) : juce::File();
    }

    /** Starts program by its bare name, found through PATH, in workingFolder, with
        extra set in its environment; its exit status, or -1. */
    int runByName (const juce::File& program, const juce::File& workingFolder,
                   const std::vector<std::string>& arguments, const std::vector<std::string>& extra)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string (*e).rfind ("PATH=", 0) != 0)
                env.push_back (*e);
        env.push_back ("PATH=" + program.getParentDirectory().getFullPathName().toStdString() + ":/usr/bin:/bin");
        env.insert (env.end(), extra.begin(), extra.end());

        // env looks the name up in the PATH given here, as a shell would.
        std::vector<std::string> argv { "/usr/bin/env", program.getFileName().toStdString() };
        argv.insert (argv.end(), arguments.begin(), arguments.end());

        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back (a.data());
        args.push_back (nullptr);
        for (auto& e : env) envp.push_back (e.data());
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addchdir_np (&actions, workingFolder.getFullPathName().toRawUTF8());

        pid_t pid = -1;
        const int result = ::posix_spawn (&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);

        int status = 0;
        if (result != 0 || ::waitpid (pid, &status, 0) != pid)
            return -1;
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    struct TemporaryFolder
    {
        TemporaryFolder()  { folder.createDirectory(); }
        ~TemporaryFolder() { folder.deleteRecursively(); }
        juce::File folder { juce::File::createTempFile ("programfile") };
    };
}

// This test starts its own program again, as a user starts a program from a
// terminal: by name, in a working folder of its own that holds a file of the
// program's name. That copy reports what it takes for its own file.
TEST (ProgramFile, IsTheRunningFileWhenStartedByNameFromAnotherFolder)
{
    if (const char* report = std::getenv (probeVariable))
    {
        ASSERT_TRUE (juce::File (report).replaceWithText (ProgramFile::running().getFullPathName()));
        return;
    }

    const auto self = thisTestProgram();
    ASSERT_TRUE (self.existsAsFile());

    TemporaryFolder work;
    work.folder.getChildFile (self.getFileName()).replaceWithText ("not the program");
    const auto report = work.folder.getChildFile ("report.txt");

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string ("--gtest_filter=") + test->test_suite_name() + "." + test->name();

    ASSERT_EQ (runByName (self, work.folder, { filter },
                          { std::string (probeVariable) + "=" + report.getFullPathName().toStdString() }), 0);
    EXPECT_EQ (report.loadFileAsString(), self.getFullPathName());
}

TEST (ProgramFile, ReadsWhatALinkNamesFromAnyWorkingFolder)
{
    TemporaryFolder scratch;
    const auto real = scratch.folder.getChildFile ("install").getChildFile ("program");
    ASSERT_TRUE (real.getParentDirectory().createDirectory());
    ASSERT_TRUE (real.replaceWithText ("program"));

    const auto link = scratch.folder.getChildFile ("exe");
    const auto dangling = scratch.folder.getChildFile ("dangling");
    ASSERT_EQ (::symlink (real.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("/nonexistent/program", dangling.getFullPathName().toRawUTF8()), 0);

    const auto before = juce::File::getCurrentWorkingDirectory();
    scratch.folder.setAsCurrentWorkingDirectory();

    EXPECT_EQ (ProgramFile::readLink (link), real);
    EXPECT_EQ (ProgramFile::readLink (dangling), juce::File());
    EXPECT_EQ (ProgramFile::readLink (real), juce::File());   // not a link
    EXPECT_EQ (ProgramFile::readLink (scratch.folder.getChildFile ("missing")), juce::File());

    before.setAsCurrentWorkingDirectory();
}
