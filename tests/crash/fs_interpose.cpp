#include "fs_interpose.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace crash_test {
namespace {

std::atomic<bool> ARMED{false};
std::atomic<bool> NO_EXCHANGE{false};
std::atomic<long> CALLS{0};
long KILL_POINT = 0;

// Called before each changing call: dies instead of making the chosen one.
void step() {
  if (!ARMED.load()) return;
  const long n = CALLS.fetch_add(1) + 1;
  if (n == KILL_POINT) ::raise(SIGKILL);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool changes_files(int flags) {
  return (flags & (O_CREAT | O_TRUNC)) != 0;
}

// Writes to pipes and terminals (log lines) change no file.
bool regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void arm(long kill_at) {
  KILL_POINT = kill_at;
  CALLS.store(0);
  ARMED.store(true);
}

void refuse_exchange(bool refuse) {
  NO_EXCHANGE.store(refuse);
}

long disarm() {
  ARMED.store(false);
  return CALLS.load();
}

}  // namespace crash_test

using crash_test::next;
using crash_test::step;

// The mode argument exists only when the flags ask for a new file.
#define PASS_MODE                                                   \
  mode_t mode = 0;                                                  \
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
    va_list ap;                                                     \
    va_start(ap, flags);                                            \
    mode = static_cast<mode_t>(va_arg(ap, int));                    \
    va_end(ap);                                                     \
  }

extern "C" {

int open(const char* path, int flags, ...) {
  PASS_MODE
  if (crash_test::changes_files(flags)) step();
  static const auto REAL = next<int (*)(const char*, int, ...)>("open");
  return REAL(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  PASS_MODE
  if (crash_test::changes_files(flags)) step();
  static const auto REAL = next<int (*)(const char*, int, ...)>("open64");
  return REAL(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  PASS_MODE
  if (crash_test::changes_files(flags)) step();
  static const auto REAL = next<int (*)(int, const char*, int, ...)>("openat");
  return REAL(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  PASS_MODE
  if (crash_test::changes_files(flags)) step();
  static const auto REAL = next<int (*)(int, const char*, int, ...)>("openat64");
  return REAL(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  step();
  static const auto REAL = next<int (*)(const char*, mode_t)>("creat");
  return REAL(path, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (crash_test::ARMED.load() && crash_test::regular_file(fd)) step();
  static const auto REAL = next<ssize_t (*)(int, const void*, size_t)>("write");
  return REAL(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (crash_test::ARMED.load() && crash_test::regular_file(fd)) step();
  static const auto REAL = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return REAL(fd, buf, n, at);
}

int ftruncate(int fd, off_t length) {
  step();
  static const auto REAL = next<int (*)(int, off_t)>("ftruncate");
  return REAL(fd, length);
}

int fsync(int fd) {
  step();
  static const auto REAL = next<int (*)(int)>("fsync");
  return REAL(fd);
}

int fdatasync(int fd) {
  step();
  static const auto REAL = next<int (*)(int)>("fdatasync");
  return REAL(fd);
}

int syncfs(int fd) {
  step();
  static const auto REAL = next<int (*)(int)>("syncfs");
  return REAL(fd);
}

int fchmod(int fd, mode_t mode) {
  step();
  static const auto REAL = next<int (*)(int, mode_t)>("fchmod");
  return REAL(fd, mode);
}

int chmod(const char* path, mode_t mode) {
  step();
  static const auto REAL = next<int (*)(const char*, mode_t)>("chmod");
  return REAL(path, mode);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  step();
  static const auto REAL = next<int (*)(int, const char*, mode_t, int)>("fchmodat");
  return REAL(dir, path, mode, flags);
}

int mkdir(const char* path, mode_t mode) {
  step();
  static const auto REAL = next<int (*)(const char*, mode_t)>("mkdir");
  return REAL(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  step();
  static const auto REAL = next<int (*)(int, const char*, mode_t)>("mkdirat");
  return REAL(dir, path, mode);
}

int rename(const char* from, const char* to) {
  step();
  static const auto REAL = next<int (*)(const char*, const char*)>("rename");
  return REAL(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  step();
  static const auto REAL = next<int (*)(int, const char*, int, const char*)>("renameat");
  return REAL(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (crash_test::NO_EXCHANGE.load() && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  step();
  static const auto REAL = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return REAL(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  step();
  static const auto REAL = next<int (*)(const char*)>("unlink");
  return REAL(path);
}

int unlinkat(int dir, const char* path, int flags) {
  step();
  static const auto REAL = next<int (*)(int, const char*, int)>("unlinkat");
  return REAL(dir, path, flags);
}

int rmdir(const char* path) {
  step();
  static const auto REAL = next<int (*)(const char*)>("rmdir");
  return REAL(path);
}

int remove(const char* path) {
  step();
  static const auto REAL = next<int (*)(const char*)>("remove");
  return REAL(path);
}

int symlink(const char* target, const char* path) {
  step();
  static const auto REAL = next<int (*)(const char*, const char*)>("symlink");
  return REAL(target, path);
}

int link(const char* from, const char* to) {
  step();
  static const auto REAL = next<int (*)(const char*, const char*)>("link");
  return REAL(from, to);
}

}  // extern "C"
