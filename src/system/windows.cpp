// The process and its files on Windows.
#include "system.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

void prepareprocess(void)
{
    // A standard descriptor without a handle (the program was started
    // without one) is free for the next file the C library opens: fill it
    // with the null device first.
    for (int fd = 0; fd <= 2; fd++) {
        if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2)
            continue;
        int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened >= 0 && opened != fd) {
            _dup2(opened, fd);
            _close(opened);
        }
    }
    // Each line goes out in one write, at once, also to a pipe or a file.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // A pipe in no-wait mode takes what fits and returns at once instead of
    // waiting for its reader (a line may then be cut); a console or a file
    // is written as usual.
    HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(1));
    if (out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        SetNamedPipeHandleState(out, &mode, nullptr, nullptr);
    }
}

// Through the C library, whose text mode stores the line feed as carriage
// return and line feed, as a console line on Windows ends.
int consolewrite(const char *text, int length)
{
    size_t n = static_cast<size_t>(length);
    int written = fwrite(text, 1, n, stdout) == n;
    clearerr(stdout);
    return written ? 0 : 1;
}


int fileopenread(const char *name)
{
    return _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int fileisregular(int file)
{
    struct _stat64 st;
    return _fstat64(file, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

FILE *filestream(int file)
{
    return _fdopen(file, "rb");
}

// _O_EXCL makes the name fail when anything, a link included, has it; the
// file is opened sharing reads and writes, and is not inherited.
int createnewfile(const char *name, int *exists)
{
    *exists = 0;
    int file = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY |
                               _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
    if (file < 0)
        *exists = errno == EEXIST;
    return file;
}

int filewriteat(int file, const char *data, int length, long long offset)
{
    if (_lseeki64(file, offset, SEEK_SET) != offset)
        return 1;
    int done = 0;
    while (done < length) {
        int n = _write(file, data + done, static_cast<unsigned int>(length - done));
        if (n <= 0)
            return 1;
        done += n;
    }
    return 0;
}

int filecut(int file, long long length)
{
    return _chsize_s(file, length) == 0 ? 0 : 1;
}

int fileclose(int file)
{
    return _close(file) == 0 ? 0 : 1;
}
