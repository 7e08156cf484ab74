// Preloaded into the daemon by tests to reach error paths a real system
// rarely takes: the call named by NV_FAIL_CALL ("chmod" or "listen") fails
// with EACCES; every other call goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

static int failing(const char* name) {
  const char* chosen = getenv("NV_FAIL_CALL");
  return chosen != NULL && strcmp(chosen, name) == 0;
}

int chmod(const char* path, mode_t mode) {
  if (failing("chmod")) {
    errno = EACCES;
    return -1;
  }
  int (*real)(const char*, mode_t) = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "chmod");
  return real(path, mode);
}

int listen(int fd, int backlog) {
  if (failing("listen")) {
    errno = EACCES;
    return -1;
  }
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
  return real(fd, backlog);
}
