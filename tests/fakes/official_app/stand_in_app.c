/* Stand-in of the official app's executable as a native (ELF) program, built by
 * scripts/make-official-app.sh --elf. It behaves as the shell stand-in does: records each start as
 * <record-dir>/<pid>.args (one argument a line, written atomically), stays running until SIGTERM,
 * SIGINT or SIGHUP (noted as <record-dir>/<pid>.term; it quits the quit delay after it) and, as a
 * single instance, hands a start over to the holder of the instance lock and ends at once. Its
 * settings are the lines of Contents/Resources/stand-in.conf beside it, read at start: the record
 * folder, the lock file, 1 or 0 for a single instance, the quit delay in seconds. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char record_dir[PATH_MAX];

static void make_dirs(const char* path) {
  char partial[PATH_MAX];
  for (size_t i = 1; path[i] != '\0' && i < sizeof partial - 1; ++i)
    if (path[i] == '/') {
      memcpy(partial, path, i);
      partial[i] = '\0';
      mkdir(partial, 0755);
    }
  mkdir(path, 0755);
}

static void record(int argc, char** argv) {
  char tmp[PATH_MAX + 32], done[PATH_MAX + 32];
  make_dirs(record_dir);
  snprintf(tmp, sizeof tmp, "%s/.%d.tmp", record_dir, (int)getpid());
  snprintf(done, sizeof done, "%s/%d.args", record_dir, (int)getpid());
  FILE* out = fopen(tmp, "w");
  if (out == NULL) return;
  for (int i = 1; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
  fclose(out);
  rename(tmp, done);
}

static void read_line(FILE* in, char* line, size_t size) {
  if (fgets(line, (int)size, in) == NULL) line[0] = '\0';
  line[strcspn(line, "\n")] = '\0';
}

int main(int argc, char** argv) {
  char self[PATH_MAX], conf[PATH_MAX + 64], lock[PATH_MAX], flag[32], delay[32];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  *strrchr(self, '/') = '\0';
  snprintf(conf, sizeof conf, "%s/../Resources/stand-in.conf", self);
  FILE* in = fopen(conf, "r");
  if (in == NULL) return 2;
  read_line(in, record_dir, sizeof record_dir);
  read_line(in, lock, sizeof lock);
  read_line(in, flag, sizeof flag);
  read_line(in, delay, sizeof delay);
  fclose(in);

  if (strcmp(flag, "1") == 0) {
    int fd = open(lock, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      record(argc, argv); /* handed over to the running instance */
      return 0;
    }
  }
  signal(SIGTERM, SIG_DFL); /* an ignored signal would be dropped, not waited for */
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  sigset_t quit, old;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGHUP);
  sigprocmask(SIG_BLOCK, &quit, &old);
  /* Recorded once the signals are held: whoever sees the record can end this process cleanly. */
  record(argc, argv);
  alarm(3600); /* a leftover ends within the hour, as the shell stand-in's sleep does */
  int got = 0;
  while (sigwait(&quit, &got) != 0) {
  }
  char term[PATH_MAX + 32];
  snprintf(term, sizeof term, "%s/%d.term", record_dir, (int)getpid());
  int fd = open(term, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  double seconds = atof(delay);
  struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  return 0;
}
