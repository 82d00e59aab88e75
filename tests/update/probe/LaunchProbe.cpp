// A stand-in for a launched program (browser, installer, file manager): records
// what it was given and what it inherited, then lingers if asked to.
//
// Writes into $BRINDLEX_LAUNCH_RECORDS:
//   call-<pid>   its argument vector, each argument followed by a NUL byte
//   state-<pid>  "fds:<descriptors above 2>", "ignored:<mask>", "blocked:<mask>",
//                "session:<its session id>" lines
// and touches $PWNED_FILE never. Sleeps $BRINDLEX_LAUNCH_LINGER seconds at the end.

#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
    std::string statusLine (const char* key)
    {
        FILE* f = std::fopen ("/proc/self/status", "r");
        char line[512];
        std::string value = "?";

        while (f != nullptr && std::fgets (line, sizeof (line), f) != nullptr)
            if (std::strncmp (line, key, std::strlen (key)) == 0)
                value = std::string (line + std::strlen (key));

        if (f != nullptr)
            std::fclose (f);

        while (! value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        const auto start = value.find_first_not_of (" \t");
        return start == std::string::npos ? value : value.substr (start);
    }

    std::string inheritedDescriptors()
    {
        std::string list;
        DIR* dir = ::opendir ("/proc/self/fd");
        if (dir == nullptr)
            return "?";

        while (auto* entry = ::readdir (dir))
        {
            const int fd = std::atoi (entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd (dir))
                list += (list.empty() ? "" : ",") + std::to_string (fd);
        }

        ::closedir (dir);
        return list;
    }

    void writeFile (const std::string& path, const std::string& content)
    {
        const auto temp = path + ".tmp";
        if (FILE* f = std::fopen (temp.c_str(), "wb"))
        {
            std::fwrite (content.data(), 1, content.size(), f);
            std::fclose (f);
            std::rename (temp.c_str(), path.c_str());
        }
    }
}

int main (int argc, char** argv)
{
    // Read before anything here opens a file.
    const auto fds = inheritedDescriptors();
    const auto ignored = statusLine ("SigIgn:");
    const auto blocked = statusLine ("SigBlk:");

    const char* records = std::getenv ("BRINDLEX_LAUNCH_RECORDS");
    if (records == nullptr)
        return 2;

    const auto pid = std::to_string (::getpid());
    writeFile (std::string (records) + "/state-" + pid,
               "fds:" + fds + "\nignored:" + ignored + "\nblocked:" + blocked
                   + "\nsession:" + std::to_string (::getsid (0)) + "\n");

    std::string call;
    for (int i = 0; i < argc; ++i)
        call.append (argv[i], std::strlen (argv[i]) + 1);
    writeFile (std::string (records) + "/call-" + pid, call);

    if (const char* linger = std::getenv ("BRINDLEX_LAUNCH_LINGER"))
        ::sleep ((unsigned) std::atoi (linger));

    return 0;
}
