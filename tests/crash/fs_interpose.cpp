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

std::atomic<bool> armed{false};
std::atomic<bool> no_exchange{false};
std::atomic<long> calls{0};
long kill_point = 0;

// Called before each changing call: dies instead of making the chosen one.
void step() {
  if (!armed.load()) return;
  const long n = calls.fetch_add(1) + 1;
  if (n == kill_point) ::raise(SIGKILL);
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
  kill_point = kill_at;
  calls.store(0);
  armed.store(true);
}

void refuse_exchange(bool refuse) {
  no_exchange.store(refuse);
}

long disarm() {
  armed.store(false);
  return calls.load();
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
  static const auto f = next<int (*)(const char*, int, ...)>("open");
  return f(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  PASS_MODE
  if (crash_test::changes_files(flags)) step();
  static const auto f = next<int (*)(const char*, int, ...)>("open64");
  return f(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  PASS_MODE
  if (crash_test::changes_files(flags)) step();
  static const auto f = next<int (*)(int, const char*, int, ...)>("openat");
  return f(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  PASS_MODE
  if (crash_test::changes_files(flags)) step();
  static const auto f = next<int (*)(int, const char*, int, ...)>("openat64");
  return f(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  step();
  static const auto f = next<int (*)(const char*, mode_t)>("creat");
  return f(path, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (crash_test::armed.load() && crash_test::regular_file(fd)) step();
  static const auto f = next<ssize_t (*)(int, const void*, size_t)>("write");
  return f(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (crash_test::armed.load() && crash_test::regular_file(fd)) step();
  static const auto f = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return f(fd, buf, n, at);
}

int ftruncate(int fd, off_t length) {
  step();
  static const auto f = next<int (*)(int, off_t)>("ftruncate");
  return f(fd, length);
}

int fsync(int fd) {
  step();
  static const auto f = next<int (*)(int)>("fsync");
  return f(fd);
}

int fdatasync(int fd) {
  step();
  static const auto f = next<int (*)(int)>("fdatasync");
  return f(fd);
}

int syncfs(int fd) {
  step();
  static const auto f = next<int (*)(int)>("syncfs");
  return f(fd);
}

int fchmod(int fd, mode_t mode) {
  step();
  static const auto f = next<int (*)(int, mode_t)>("fchmod");
  return f(fd, mode);
}

int chmod(const char* path, mode_t mode) {
  step();
  static const auto f = next<int (*)(const char*, mode_t)>("chmod");
  return f(path, mode);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  step();
  static const auto f = next<int (*)(int, const char*, mode_t, int)>("fchmodat");
  return f(dir, path, mode, flags);
}

int mkdir(const char* path, mode_t mode) {
  step();
  static const auto f = next<int (*)(const char*, mode_t)>("mkdir");
  return f(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  step();
  static const auto f = next<int (*)(int, const char*, mode_t)>("mkdirat");
  return f(dir, path, mode);
}

int rename(const char* from, const char* to) {
  step();
  static const auto f = next<int (*)(const char*, const char*)>("rename");
  return f(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  step();
  static const auto f = next<int (*)(int, const char*, int, const char*)>("renameat");
  return f(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (crash_test::no_exchange.load() && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  step();
  static const auto f = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return f(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  step();
  static const auto f = next<int (*)(const char*)>("unlink");
  return f(path);
}

int unlinkat(int dir, const char* path, int flags) {
  step();
  static const auto f = next<int (*)(int, const char*, int)>("unlinkat");
  return f(dir, path, flags);
}

int rmdir(const char* path) {
  step();
  static const auto f = next<int (*)(const char*)>("rmdir");
  return f(path);
}

int remove(const char* path) {
  step();
  static const auto f = next<int (*)(const char*)>("remove");
  return f(path);
}

int symlink(const char* target, const char* path) {
  step();
  static const auto f = next<int (*)(const char*, const char*)>("symlink");
  return f(target, path);
}

int link(const char* from, const char* to) {
  step();
  static const auto f = next<int (*)(const char*, const char*)>("link");
  return f(from, to);
}

}  // extern "C"
