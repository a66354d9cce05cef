// copy_bench: the copy time of pako against cp of the same files onto the
// same kind of target, both flushing every file to the medium (pako syncs
// each copy; cp is followed by sync of the copied files).
//
//   copy_bench [rounds] [seed]
//
// Two sets: 40 large files of 1 to 3.5 MB, and 400 small ones of 1 to 16 KB
// (where the per-file flush, rename and directory flush weigh most). For
// each set and round, copies them with pako onto a mounted-volume style
// drive (no _SIZE) and onto a folder volume, and with cp + sync, each into a
// fresh directory on the same file system ($TMPDIR, else /tmp); for the
// mounted volume that directory is bound onto itself, so that it is a mount
// root (root only). Prints the median (and best) time of each and the
// ratios of the medians.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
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

struct file_set {
  const char* label;
  int files;
  uint32_t min_size;
  uint32_t max_size;
};
constexpr file_set SETS[] = {
    {"large", 40, 1000000, 3500000},
    {"small", 400, 1000, 16384},
};


uint64_t next(uint64_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

void write_file(const std::string& path, size_t n, uint64_t* seed) {
  std::vector<char> data(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = next(seed);
    memcpy(&data[i], &v, 8);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, data.data(), n) != static_cast<ssize_t>(n)) {
    perror(path.c_str());
    exit(1);
  }
  close(fd);
}




// Times one set; returns false when a copy failed.
bool bench_set(const file_set& set, const std::string& pako, const std::string& base,
               int rounds, uint64_t* seed) {
  std::string src = base + "/src-" + set.label;
  mkdir(src.c_str(), 0755);
  std::vector<std::string> names;
  uint64_t total = 0;
  for (int i = 0; i < set.files; i++) {
    uint32_t size = set.min_size + next(seed) % (set.max_size - set.min_size + 1);
    char name[32];
    snprintf(name, sizeof name, "/file%03d.bin", i);
    names.push_back(src + name);
    write_file(names.back(), size, seed);
    total += size;
  }
  printf("%s: %d files, %.1f MB\n", set.label, set.files, total / 1e6);

  std::string dst = base + "/dst";
  std::vector<std::string> pako_args = {pako};
  pako_args.insert(pako_args.end(), names.begin(), names.end());
  pako_args.push_back("A:");
  std::vector<std::string> cp = {"cp"};
  cp.insert(cp.end(), names.begin(), names.end());
  cp.push_back(dst + "/");
  std::vector<std::string> sync = {"sync"};
  for (auto& n : names) sync.push_back(dst + n.substr(n.rfind('/')));

  // One timed copy into a fresh dst. The deletion of the previous one is
  // committed first, so it does not weigh on the next run.
  // One timed copy into a fresh dst, its wall and processor time. The
  // deletion of the previous one is committed first, so it does not weigh
  // on the next run.
  auto one = [&](int variant, double* cpu) {
    mkdir(dst.c_str(), 0755);
    timed_run({"sync", "-f", base}, {});
    double t;
    if (variant == 0) {
      // A mounted volume is a mount root: dst bound onto itself, on the
      // same file system as cp's target.
      if (mount(dst.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        remove_tree(dst);
        return 0.0;  // not root: no figure
      }
      t = timed_run(pako_args, {"PAKO_DRIVE_A=" + dst}, cpu);
      umount2(dst.c_str(), 0);
    } else if (variant == 1) {
      t = timed_run(pako_args, {"PAKO_DRIVE_A=" + dst, "PAKO_DRIVE_A_SIZE=1000M"}, cpu);
    } else {
      double cp_cpu = 0, sync_cpu = 0;
      double c = timed_run(cp, {}, &cp_cpu);
      double s = timed_run(sync, {}, &sync_cpu);
      t = c < 0 || s < 0 ? -1 : c + s;
      *cpu = cp_cpu + sync_cpu;
    }
    remove_tree(dst);
    return t;
  };
  double ignored;
  one(0, &ignored);  // warm-up: page cache, binaries
  std::vector<double> times[3], cpus[3];
  for (int r = 0; r < rounds; r++) {
    for (int v = 0; v < 3; v++) {
      double cpu = 0;
      double t = one(v, &cpu);
      if (t < 0) {
        fprintf(stderr, "%s failed\n", v == 2 ? "cp or sync" : "pako");
        return false;
      }
      times[v].push_back(t);
      cpus[v].push_back(cpu);
    }
  }
  remove_tree(src);

  double median[3], cpu[3];
  for (int v = 0; v < 3; v++) {
    median[v] = median_of(&times[v]);
    cpu[v] = median_of(&cpus[v]);
  }
  printf("median of %d rounds (best); processor time (user + system), median\n", rounds);
  if (median[0] == 0) printf("pako, mounted volume: not measured (binding a mount needs root)\n");
  else printf("pako, mounted volume: %.3f s (%.3f), cpu %.3f s\n", median[0], times[0][0], cpu[0]);
  printf("pako, folder volume:  %.3f s (%.3f), cpu %.3f s\n", median[1], times[1][0], cpu[1]);
  printf("cp + sync:            %.3f s (%.3f), cpu %.3f s\n", median[2], times[2][0], cpu[2]);
  printf("ratio pako/cp: mounted %.2f, folder %.2f; cpu mounted %.2f, folder %.2f\n",
         median[0] / median[2], median[1] / median[2], cpu[0] / cpu[2], cpu[1] / cpu[2]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 9;
  if (rounds < 1) rounds = 1;
  uint64_t seed = argc > 2 ? strtoull(argv[2], nullptr, 10) : 20240601;
  std::string pako = built_pako();
  if (pako.empty()) return 1;
  std::string base = work_dir("copy-bench");
  if (base.empty()) return 1;
  bool ok = true;
  for (const file_set& set : SETS) ok = ok && bench_set(set, pako, base, rounds, &seed);
  remove_tree(base);
  return ok ? 0 : 1;
}
