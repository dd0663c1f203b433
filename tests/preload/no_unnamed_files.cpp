// Preloaded into wyr_host by the upload test: open(2) refuses O_TMPFILE as a file system
// without unnamed files does (EOPNOTSUPP), so the host's fallback to hidden temporary files
// can be tested on any machine. Every other open goes on to the C library.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

bool Unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

mode_t ModeOf(int flags, va_list& args) {
  return (flags & O_CREAT) != 0 || Unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

#define WYR_OPEN(name)                                                   \
  int name(const char* path, int flags, ...) {                          \
    va_list args;                                                        \
    va_start(args, flags);                                               \
    mode_t mode = ModeOf(flags, args);                                   \
    va_end(args);                                                        \
    if (Unnamed(flags)) {                                                \
      errno = EOPNOTSUPP;                                                \
      return -1;                                                         \
    }                                                                    \
    static auto next = Next<int (*)(const char*, int, ...)>(#name);     \
    return next(path, flags, mode);                                      \
  }

#define WYR_OPENAT(name)                                                 \
  int name(int dir, const char* path, int flags, ...) {                 \
    va_list args;                                                        \
    va_start(args, flags);                                               \
    mode_t mode = ModeOf(flags, args);                                   \
    va_end(args);                                                        \
    if (Unnamed(flags)) {                                                \
      errno = EOPNOTSUPP;                                                \
      return -1;                                                         \
    }                                                                    \
    static auto next = Next<int (*)(int, const char*, int, ...)>(#name); \
    return next(dir, path, flags, mode);                                 \
  }

WYR_OPEN(open)
WYR_OPEN(open64)
WYR_OPENAT(openat)
WYR_OPENAT(openat64)

}  // extern "C"
