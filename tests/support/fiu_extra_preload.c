/* Failure points that libfiu's POSIX preload lacks, for the functions the library calls
 * beside those it covers: loaded with LD_PRELOAD after fiu_posix_preload.so, each wrapper
 * asks libfiu's fiu_fail() under the name below, so that the same control drives them
 * (fiu_enable* from the program, fiu-ctrl, or fiu-run, which sets LD_PRELOAD itself:
 *   fiu-run -x -c 'enable name=posix/io/stat/stat,failinfo=13' \
 *     sh -c 'LD_PRELOAD="$LD_PRELOAD /path/libfiu_extra_preload.so" exec PROGRAM'
 * ). On a failure errno (pthread_create: the result) is the point's failinfo when one is
 * set, otherwise one of the function's own errors taken by random().
 *
 *   posix/io/oc/openat          posix/io/dir/link        posix/io/dir/linkat
 *   posix/io/dir/renameat       posix/io/dir/renameat2   posix/io/dir/unlinkat
 *   posix/io/lock/flock         posix/io/rw/lseek        posix/io/oc/fcntl
 *   posix/io/stat/stat          posix/io/stat/lstat      posix/io/stat/fstat
 *   posix/io/stat/fstatat       posix/thread/pthread_create
 *
 * The library reaches renameat2 through syscall(SYS_renameat2, ...): that one system call
 * is wrapped, every other passes through untouched.
 *
 * QV_FIU_CROSS_VOLUME=1 in the environment (read once, at load) makes every whole-path
 * move (renameat2 from the current folder, link) fail with EXDEV, as between two volumes,
 * so that the moves take the copy road; this is not a fault and is not asked of libfiu. */
#define _GNU_SOURCE
#define FIU_ENABLE 1
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fiu.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Calls made by libfiu itself, or by dlsym, pass through untouched. */
static __thread int g_inside;
static int g_crossVolume;

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static const int kPathErrors[] = {EACCES, EIO, ENOMEM, EPERM, EROFS};
static const int kOpenErrors[] = {EACCES, EIO, EMFILE, ENFILE, ENOMEM, ENOSPC, EPERM, EROFS};
static const int kFdErrors[] = {EBADF, EIO, ENOMEM, EOVERFLOW};
static const int kLockErrors[] = {EINTR, ENOLCK, EWOULDBLOCK};
static const int kThreadErrors[] = {EAGAIN, EPERM};

/* True when the point is to fail now; errno is then set. */
static int Fails(const char* point, const int* errors, size_t n) {
  if (g_inside) return 0;
  const int saved = errno;
  ++g_inside;
  const int fail = fiu_fail(point);
  const void* info = fail ? fiu_failinfo() : NULL;
  const int chosen = fail && !info ? errors[random() % n] : (int)(intptr_t)info;
  --g_inside;
  errno = fail ? chosen : saved;
  return fail != 0;
}

static int (*real_openat)(int, const char*, int, ...);
static int (*real_link)(const char*, const char*);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_flock)(int, int);
static off_t (*real_lseek)(int, off_t, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_stat)(const char*, struct stat*);
static int (*real_lstat)(const char*, struct stat*);
static int (*real_fstat)(int, struct stat*);
static int (*real_fstatat)(int, const char*, struct stat*, int);
static long (*real_syscall)(long, ...);
static int (*real_pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

/* Resolved before main, so that no lookup runs while a point is enabled. */
__attribute__((constructor)) static void Resolve(void) {
  ++g_inside;
#define RESOLVE(name) *(void**)(&real_##name) = dlsym(RTLD_NEXT, #name)
  RESOLVE(openat);
  RESOLVE(link);
  RESOLVE(linkat);
  RESOLVE(renameat);
  RESOLVE(unlinkat);
  RESOLVE(flock);
  RESOLVE(lseek);
  RESOLVE(fcntl);
  RESOLVE(stat);
  RESOLVE(lstat);
  RESOLVE(fstat);
  RESOLVE(fstatat);
  RESOLVE(syscall);
  RESOLVE(pthread_create);
#undef RESOLVE
  const char* cross = getenv("QV_FIU_CROSS_VOLUME");
  g_crossVolume = cross && strcmp(cross, "1") == 0;
  --g_inside;
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | __O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (Fails("posix/io/oc/openat", kOpenErrors, COUNT(kOpenErrors))) return -1;
  return real_openat(dir, path, flags, mode);
}

int link(const char* from, const char* to) {
  if (g_crossVolume) return errno = EXDEV, -1;
  if (Fails("posix/io/dir/link", kPathErrors, COUNT(kPathErrors))) return -1;
  return real_link(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (Fails("posix/io/dir/linkat", kPathErrors, COUNT(kPathErrors))) return -1;
  return real_linkat(fromDir, from, toDir, to, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (Fails("posix/io/dir/renameat", kPathErrors, COUNT(kPathErrors))) return -1;
  return real_renameat(fromDir, from, toDir, to);
}

int unlinkat(int dir, const char* path, int flags) {
  if (Fails("posix/io/dir/unlinkat", kPathErrors, COUNT(kPathErrors))) return -1;
  return real_unlinkat(dir, path, flags);
}

int flock(int fd, int op) {
  if (Fails("posix/io/lock/flock", kLockErrors, COUNT(kLockErrors))) return -1;
  return real_flock(fd, op);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (Fails("posix/io/rw/lseek", kFdErrors, COUNT(kFdErrors))) return -1;
  return real_lseek(fd, offset, whence);
}

int fcntl(int fd, int cmd, ...) {
  /* Every command the library uses takes at most one argument, an int or a pointer. */
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (Fails("posix/io/oc/fcntl", kFdErrors, COUNT(kFdErrors))) return -1;
  return real_fcntl(fd, cmd, arg);
}

int stat(const char* path, struct stat* st) {
  if (Fails("posix/io/stat/stat", kPathErrors, COUNT(kPathErrors))) return -1;
  return real_stat(path, st);
}

int lstat(const char* path, struct stat* st) {
  if (Fails("posix/io/stat/lstat", kPathErrors, COUNT(kPathErrors))) return -1;
  return real_lstat(path, st);
}

int fstat(int fd, struct stat* st) {
  if (Fails("posix/io/stat/fstat", kFdErrors, COUNT(kFdErrors))) return -1;
  return real_fstat(fd, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  if (Fails("posix/io/stat/fstatat", kPathErrors, COUNT(kPathErrors))) return -1;
  return real_fstatat(dir, path, st, flags);
}

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_renameat2) {
    if (g_crossVolume && (int)a[0] == AT_FDCWD) return errno = EXDEV, -1;
    if (Fails("posix/io/dir/renameat2", kPathErrors, COUNT(kPathErrors))) return -1;
  }
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  const int saved = errno;
  if (Fails("posix/thread/pthread_create", kThreadErrors, COUNT(kThreadErrors))) {
    const int err = errno;
    errno = saved;
    return err;
  }
  return real_pthread_create(thread, attr, start, arg);
}
