// insert_bench: how soon pako goes on after a volume is mounted at the
// drive's mount point while it waits for one. Root only.
//
//   insert_bench [VOLUMES]
//
// pako copies VOLUMES files of 60 % of a 1440K tmpfs each, one a volume, in
// automatic mode onto a mount point that stays. At "Remove diskette" the
// volume is unmounted (a plain umount); at "Insert new diskette" the bench
// waits 20 ms, as a person would, mounts a fresh tmpfs there and measures
// from the return of mount(2) to the first byte pako prints next. Prints
// the median, the 90th percentile, the mean and the largest.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"

using namespace pako::bench;

namespace {

bool mount_tmpfs(const std::string& dir) {
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1440k") == 0) return true;
  perror("mount");
  return false;
}

// Reads what pako printed into *text; false at its end.
bool read_more(int fd, std::string* text) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  text->append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int volumes = argc > 1 ? atoi(argv[1]) : 100;
  if (volumes < 2) volumes = 2;
  if (geteuid() != 0) {
    fprintf(stderr, "insert_bench: needs root (mount)\n");
    return 2;
  }
  std::string pako = built_pako();
  if (pako.empty()) return 1;
  std::string root = work_dir("pako-insert");
  if (root.empty()) return 1;
  std::string src = root + "/src", disk = root + "/disk";
  mkdir(src.c_str(), 0755);
  mkdir(disk.c_str(), 0755);
  std::vector<std::string> args = {pako};
  std::string data(880000, 'x');
  for (int i = 0; i < volumes; i++) {
    args.push_back(src + "/f" + std::to_string(i));
    int fd = open(args.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      perror(args.back().c_str());
      return 1;
    }
    close(fd);
  }
  args.push_back("A:");
  if (!mount_tmpfs(disk)) return 1;

  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    close(out[0]);
    setenv("PAKO_DRIVE_A", disk.c_str(), 1);
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(const_cast<char*>(a.c_str()));
    argv2.push_back(nullptr);
    execv(pako.c_str(), argv2.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  size_t at = 0;
  std::vector<double> ms;
  double mounted_at = 0;
  bool ok = true;
  while (read_more(out[0], &text)) {
    if (mounted_at > 0) {
      ms.push_back((now() - mounted_at) * 1000);
      mounted_at = 0;
    }
    for (;;) {
      size_t remove = text.find("Remove diskette in drive A", at);
      size_t insert = text.find("Insert new diskette in drive A", at);
      if (remove == std::string::npos && insert == std::string::npos) break;
      if (remove < insert) {
        at = remove + 1;
        if (umount(disk.c_str()) != 0) {
          perror("umount");
          ok = false;
        }
      } else {
        at = insert + 1;
        usleep(20000);
        if (!mount_tmpfs(disk)) ok = false;
        mounted_at = now();
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  umount2(disk.c_str(), MNT_DETACH);
  remove_tree(root);
  if (ms.empty() || !ok) {
    fprintf(stderr, "insert_bench: no change measured\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  printf("%zu mounts, mount to pako's next output: median %.2f ms, 90%% %.2f ms, mean %.2f ms,"
         " max %.2f ms (exit status %d)\n",
         ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], sum / ms.size(), ms.back(),
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
