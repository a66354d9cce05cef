// Scale: a full file table (6000 small files, 1 to 4,000 bytes) packed onto
// folder volumes (1440K unless told otherwise) by pako under the operator,
// in automatic mode. Prints the wall time, the volumes used and pako's peak
// memory; the operator adds (on stderr) how soon pako saw each volume go and
// the fresh one appear. With a large volume (2000M) every file lands on one volume, which
// shows what measuring a growing folder volume costs per file. Past 6000
// files the run raises PAKO_MAX_FILES to FILES. With "pattern" last, pako
// gets one quoted pattern (src/*.bin) and expands it itself, as a user does
// when the shell's argument list is too short for the set.
//
//   scale_bench [FILES [MAX_BYTES [SEED [VOLUME_SIZE [pattern]]]]]
//
// Run by hand from the build directory (it finds pako and pako_operator
// beside itself); works in a fresh directory under $TMPDIR or /tmp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"

using namespace pako::bench;

namespace {


std::string read_text(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}


pid_t child_of(pid_t parent) {
  DIR* d = opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
    size_t paren = stat.rfind(')');
    char state;
    long ppid;
    if (paren != std::string::npos &&
        sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(d);
  return found;
}

// VmHWM of a live process in KiB, 0 when it cannot be read.
long peak_kib(pid_t pid) {
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}


int count_entries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? atoi(argv[1]) : 6000;
  int max_bytes = argc > 2 ? atoi(argv[2]) : 4000;
  unsigned seed = argc > 3 ? static_cast<unsigned>(atol(argv[3])) : 6000;
  std::string volume = argc > 4 ? argv[4] : "1440K";
  bool one_pattern = argc > 5 && strcmp(argv[5], "pattern") == 0;
  uint64_t volume_bytes = strtoull(volume.c_str(), nullptr, 10);
  if (volume.back() == 'K' || volume.back() == 'k') volume_bytes *= 1024;
  if (volume.back() == 'M' || volume.back() == 'm') volume_bytes *= 1048576;
  if (volume.back() == 'G' || volume.back() == 'g') volume_bytes <<= 30;
  if (files < 1 || max_bytes < 1 || volume_bytes < 512) {
    fprintf(stderr, "usage: scale_bench [FILES [MAX_BYTES [SEED [VOLUME_SIZE]]]]\n");
    return 2;
  }
  std::string root = work_dir("pako-scale");
  if (root.empty()) return 2;
  std::string src = root + "/src", drive = root + "/drive", store = root + "/store";
  mkdir(src.c_str(), 0755);
  mkdir(drive.c_str(), 0755);

  std::mt19937 rng(seed);
  std::vector<std::string> names;
  uint64_t total = 0;
  std::string bytes;
  for (int i = 0; i < files; i++) {
    size_t size = std::uniform_int_distribution<size_t>(1, max_bytes)(rng);
    bytes.resize(size);
    for (auto& c : bytes) c = static_cast<char>(rng());
    names.push_back(src + "/s" + std::to_string(i) + ".bin");
    int fd = open(names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
      perror(names.back().c_str());
      return 2;
    }
    close(fd);
    total += size;
  }

  std::string bin = program_dir();
  std::string pako = bin + "/pako", op = bin + "/pako_operator";
  std::vector<std::string> args = {op, "--quiet", "--latency", "--timeout", "1800",
                                   "--drive", drive, "--store", store, "--", pako};
  if (one_pattern)
    args.push_back(src + "/*.bin");
  else
    args.insert(args.end(), names.begin(), names.end());
  args.push_back("A:");
  std::vector<char*> argvv;
  for (auto& a : args) argvv.push_back(const_cast<char*>(a.c_str()));
  argvv.push_back(nullptr);

  setenv("PAKO_DRIVE_A", drive.c_str(), 1);
  setenv("PAKO_DRIVE_A_SIZE", volume.c_str(), 1);
  if (files > 6000) setenv("PAKO_MAX_FILES", std::to_string(files).c_str(), 1);
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    execv(op.c_str(), argvv.data());
    _exit(127);
  }
  // Sample pako's high-water mark while it runs; the operator's own figure
  // is folded into the children's maximum below.
  long pako_peak = 0;
  pid_t pako_pid = -1;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (pako_pid <= 0) pako_pid = child_of(pid);
    if (pako_pid > 0) {
      long k = peak_kib(pako_pid);
      if (k > pako_peak) pako_peak = k;
    }
    usleep(20000);
  }
  double took = now() - start;
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);

  int volumes = count_entries(store);
  int placed = 0;
  for (int v = 1; v <= volumes; v++) {
    char name[32];
    snprintf(name, sizeof name, "/vol-%02d", v);
    placed += count_entries(store + name);
  }
  uint64_t lower = (total + volume_bytes - 1) / volume_bytes;
  printf("files            %d (1 to %d bytes, %llu bytes in all, seed %u)\n", files, max_bytes,
         static_cast<unsigned long long>(total), seed);
  printf("volume size      %s\n", volume.c_str());
  printf("exit status      %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  printf("wall time        %.2f s (%.0f files/s)\n", took, files / took);
  printf("processor time   %.2f s (user + system, pako and the operator)\n",
         ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
             (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
  printf("volumes          %d (bytes alone need at least %llu)\n", volumes,
         static_cast<unsigned long long>(lower));
  printf("files on volumes %d\n", placed);
  printf("peak memory      pako %ld KiB (VmHWM, sampled); children max %ld KiB (ru_maxrss)\n",
         pako_peak, ru.ru_maxrss);
  printf("per file         %.0f bytes of pako's peak\n", pako_peak * 1024.0 / files);
  remove_tree(root);
  return status == 0 ? 0 : 1;
}
