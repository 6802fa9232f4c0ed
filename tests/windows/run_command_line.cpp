// Runs one command line exactly as written, for the tests under Wine: Wine
// builds the command line of a program it starts from Unix words, quoting
// them its own way, so a line such as `codeturn in "E"" x"` can only be
// passed on by a Windows program.
//
// Usage: run_command_line "COMMAND LINE"
// Ends with the command's exit status; 100 and 101 when it cannot run it.
#include <windows.h>

#include <shellapi.h>

int main()
{
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr || count != 2)
        return 100;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, words[1], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return 101;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
