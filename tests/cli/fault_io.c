/* Preloaded under the command in tests to force the faults that real disks
 * and pipes produce only now and then:
 *   FAULT_READ_EIO_AFTER=N  reads fail with EIO once N bytes have been read
 *   FAULT_WRITE_MAX=N       each write puts out at most N bytes
 *   FAULT_EINTR=1           every other read and write is interrupted first
 *   FAULT_SEEK_EIO=1        every move of a file position fails with EIO
 *   FAULT_ALLOC_FAIL=1      aligned_alloc finds no memory
 * Only descriptors above 2 are touched, so the command's messages pass. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static long long bytes_read;
static int calls;

static long setting(const char* name)
{
    const char* value = getenv(name);
    return value != NULL ? atol(value) : -1;
}

static int interrupt_now(void)
{
    return setting("FAULT_EINTR") == 1 && (calls++ % 2) == 0;
}

ssize_t read(int fd, void* buffer, size_t count)
{
    static ssize_t (*real_read)(int, void*, size_t);
    if (real_read == NULL)
        *(void**)&real_read = dlsym(RTLD_NEXT, "read");
    if (fd > 2) {
        long fail_after = setting("FAULT_READ_EIO_AFTER");
        if (fail_after >= 0 && bytes_read >= fail_after) {
            errno = EIO;
            return -1;
        }
        if (interrupt_now()) {
            errno = EINTR;
            return -1;
        }
    }
    ssize_t got = real_read(fd, buffer, count);
    if (fd > 2 && got > 0)
        bytes_read += got;
    return got;
}

ssize_t write(int fd, const void* buffer, size_t count)
{
    static ssize_t (*real_write)(int, const void*, size_t);
    if (real_write == NULL)
        *(void**)&real_write = dlsym(RTLD_NEXT, "write");
    if (fd > 2) {
        long most = setting("FAULT_WRITE_MAX");
        if (interrupt_now()) {
            errno = EINTR;
            return -1;
        }
        if (most > 0 && count > (size_t)most)
            count = (size_t)most;
    }
    return real_write(fd, buffer, count);
}

static off_t seek_or_fail(const char* name, int fd, off_t offset, int whence)
{
    if (fd > 2 && setting("FAULT_SEEK_EIO") == 1) {
        errno = EIO;
        return -1;
    }
    off_t (*real_seek)(int, off_t, int);
    *(void**)&real_seek = dlsym(RTLD_NEXT, name);
    return real_seek(fd, offset, whence);
}

off_t lseek(int fd, off_t offset, int whence)
{
    return seek_or_fail("lseek", fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    return seek_or_fail("lseek64", fd, offset, whence);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    static void* (*real_aligned_alloc)(size_t, size_t);
    if (real_aligned_alloc == NULL)
        *(void**)&real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
    if (setting("FAULT_ALLOC_FAIL") == 1) {
        errno = ENOMEM;
        return NULL;
    }
    return real_aligned_alloc(alignment, size);
}
