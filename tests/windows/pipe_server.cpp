// A named-pipe server for the tests under Wine. Outbound (the default), it
// serves the bytes of one file to one client, then disconnects it, as a
// server that has said all it has to say does. Inbound, it takes what one
// client writes into a file: the client can only write to such a pipe.
//
// Usage: pipe_server [--inbound] PIPE_NAME FILE
// Prints "ready" on standard output once a client can connect; exits 0
// after the client has read every byte and been disconnected, or, inbound,
// once the client has closed the pipe and every byte is in the file.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

int serve(HANDLE pipe, std::FILE* source)
{
    // Pieces smaller than a block of the reader, so that it meets several
    // short reads before the end.
    char piece[5000];
    std::size_t count;
    while ((count = std::fread(piece, 1, sizeof piece, source)) > 0) {
        DWORD written = 0;
        if (!WriteFile(pipe, piece, static_cast<DWORD>(count), &written, nullptr) ||
            written != count) {
            std::fprintf(stderr, "pipe_server: write failed: %lu\n", GetLastError());
            return 1;
        }
    }
    // Waits until the client has read everything, then cuts it off: its
    // next read fails with ERROR_PIPE_NOT_CONNECTED rather than
    // ERROR_BROKEN_PIPE.
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    return 0;
}

int take(HANDLE pipe, std::FILE* target)
{
    char piece[5000];
    DWORD got = 0;
    while (ReadFile(pipe, piece, sizeof piece, &got, nullptr) && got > 0)
        if (std::fwrite(piece, 1, got, target) != got) {
            std::fputs("pipe_server: cannot write the file\n", stderr);
            return 1;
        }
    if (GetLastError() != ERROR_BROKEN_PIPE) {
        std::fprintf(stderr, "pipe_server: read failed: %lu\n", GetLastError());
        return 1;
    }
    return std::fclose(target) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    bool inbound = argc == 4 && std::strcmp(argv[1], "--inbound") == 0;
    if (argc != 3 && !inbound) {
        std::fputs("usage: pipe_server [--inbound] PIPE_NAME FILE\n", stderr);
        return 2;
    }
    const char* name = argv[argc - 2];
    const char* file_name = argv[argc - 1];
    std::FILE* file = std::fopen(file_name, inbound ? "wb" : "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "pipe_server: cannot open %s\n", file_name);
        return 1;
    }
    HANDLE pipe = CreateNamedPipeA(name, inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "pipe_server: cannot create %s: %lu\n", name, GetLastError());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        std::fprintf(stderr, "pipe_server: no client: %lu\n", GetLastError());
        return 1;
    }
    int status = inbound ? take(pipe, file) : serve(pipe, file);
    if (!inbound)
        std::fclose(file);
    CloseHandle(pipe);
    return status;
}
