// large_copy_bench: one file past 2 GiB (2.3 GB unless told otherwise) onto
// a 3G folder volume with PAKO_MAX_FILE_SIZE raised, against cp of the same
// file followed by sync of the copy, into a fresh directory on the same file
// system ($TMPDIR, else /tmp). Prints the median (and best) time of each and
// the ratio of the medians. Needs about three times the file's size free.
//
//   large_copy_bench [rounds [megabytes]]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"


using namespace pako::bench;

namespace {


// Random contents, a megabyte at a time, so nothing compresses or dedups.
bool write_random(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> block(1 << 17);
  uint64_t s = 88172645463325252ull;
  for (uint64_t done = 0; done < bytes;) {
    for (auto& v : block) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      v = s;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, block.size() * 8));
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) return close(fd), false;
    done += n;
  }
  return close(fd) == 0;
}




}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;
  uint64_t megabytes = argc > 2 ? strtoull(argv[2], nullptr, 10) : 2300;
  uint64_t bytes = megabytes * 1000000;
  std::string pako = built_pako();
  if (pako.empty()) return 1;
  std::string base = work_dir("large-copy-bench");
  if (base.empty()) return 1;
  std::string src = base + "/disc.iso", dst = base + "/dst";
  if (!write_random(src, bytes)) {
    perror(src.c_str());
    remove_tree(base);
    return 1;
  }
  printf("1 file, %.1f MB, onto a 3G folder volume\n", bytes / 1e6);

  auto one = [&](int variant, double* cpu) {
    mkdir(dst.c_str(), 0755);
    timed_run({"sync", "-f", base}, {});
    double t;
    if (variant == 0) {
      // A run that asks for a second volume waits for ever: cut it off.
      t = timed_run({"timeout", "300", pako, src, "A:"},
                    {"PAKO_DRIVE_A=" + dst, "PAKO_DRIVE_A_SIZE=3G", "PAKO_MAX_FILE_SIZE=3G"},
                    cpu);
    } else {
      double cp_cpu = 0, sync_cpu = 0;
      double c = timed_run({"cp", src, dst + "/"}, {}, &cp_cpu);
      double s = timed_run({"sync", dst + "/disc.iso"}, {}, &sync_cpu);
      t = c < 0 || s < 0 ? -1 : c + s;
      *cpu = cp_cpu + sync_cpu;
    }
    remove_tree(dst);
    return t;
  };
  std::vector<double> times[2], cpus[2];
  for (int r = 0; r < rounds; r++) {
    for (int v = 0; v < 2; v++) {
      double cpu = 0;
      double t = one(v, &cpu);
      if (t < 0) {
        fprintf(stderr, "%s failed\n", v == 0 ? "pako" : "cp or sync");
        remove_tree(base);
        return 1;
      }
      times[v].push_back(t);
      cpus[v].push_back(cpu);
    }
  }
  remove_tree(base);
  double median[2], cpu[2];
  for (int v = 0; v < 2; v++) {
    median[v] = median_of(&times[v]);
    cpu[v] = median_of(&cpus[v]);
  }
  printf("median of %d rounds (best); processor time (user + system), median\n", rounds);
  printf("pako, folder volume: %.2f s (%.2f), cpu %.2f s\n", median[0], times[0][0], cpu[0]);
  printf("cp + sync:           %.2f s (%.2f), cpu %.2f s\n", median[1], times[1][0], cpu[1]);
  printf("ratio pako/cp:       %.2f, cpu %.2f\n", median[0] / median[1], cpu[0] / cpu[1]);
  return 0;
}
