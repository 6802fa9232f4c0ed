// A named-pipe server for the tests under Wine: it serves the bytes of one
// file to one client, then disconnects it, as a server that has said all it
// has to say does.
//
// Usage: pipe_server PIPE_NAME FILE
// Prints "ready" on standard output once a client can connect; exits 0
// after the client has read every byte and been disconnected.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: pipe_server PIPE_NAME FILE\n", stderr);
        return 2;
    }
    std::FILE* source = std::fopen(argv[2], "rb");
    if (source == nullptr) {
        std::fprintf(stderr, "pipe_server: cannot read %s\n", argv[2]);
        return 1;
    }
    HANDLE pipe = CreateNamedPipeA(argv[1], PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "pipe_server: cannot create %s: %lu\n", argv[1], GetLastError());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        std::fprintf(stderr, "pipe_server: no client: %lu\n", GetLastError());
        return 1;
    }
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
    std::fclose(source);
    // Waits until the client has read everything, then cuts it off: its
    // next read fails with ERROR_PIPE_NOT_CONNECTED rather than
    // ERROR_BROKEN_PIPE.
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    return 0;
}
