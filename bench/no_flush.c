/* Loaded into the launcher by the install benchmark only: every flush and write-back request
   returns at once, so the same install can be timed without waiting for the disk. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
int syncfs(int fd) { (void)fd; return 0; }
int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  (void)fd; (void)offset; (void)nbytes; (void)flags;
  return 0;
}
