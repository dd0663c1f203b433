// Preloaded into wyr_host by the upload test: open(2) refuses O_TMPFILE as a file system
// without unnamed files does (EOPNOTSUPP), so the host's fallback to hidden temporary files
// can be tested on any machine. Every other open goes on to the C library.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

bool Unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// The mode argument, which follows the flags only when they create a file.
mode_t ModeOf(int flags, va_list& args) {
  return (flags & O_CREAT) != 0 || Unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

#define WYR_INTERCEPT(name, signature, forward)                                     \
  extern "C" int name signature {                                                 \
    if (Unnamed(flags)) {                                                         \
      errno = EOPNOTSUPP;                                                         \
      return -1;                                                                  \
    }                                                                             \
    va_list args;                                                                 \
    va_start(args, flags);                                                        \
    mode_t mode = ModeOf(flags, args);                                            \
    va_end(args);                                                                 \
    static auto next = reinterpret_cast<int(*) signature>(dlsym(RTLD_NEXT, #name)); \
    return next forward;                                                          \
  }

WYR_INTERCEPT(open, (const char* path, int flags, ...), (path, flags, mode))
WYR_INTERCEPT(open64, (const char* path, int flags, ...), (path, flags, mode))
WYR_INTERCEPT(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
WYR_INTERCEPT(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
