// harder_scale_bench: /H's planning on a large table, in-process. Fills the
// file table with FILES seeded random sizes (no real files), plans onto
// folder volumes of VOLUME bytes (512-byte units) with a budget of SECONDS,
// and prints the wall time of the planning against the budget, the
// theoretic minimum (the units of all files over a volume's, rounded up),
// the volumes the default mode would use and the volumes planned.
//
//   harder_scale_bench [FILES [SECONDS [LOW HIGH [VOLUME [SEED]]]]]
//
// Defaults: 100000 files of 10,000 to 1,400,000 bytes, 3 s, 1440K volumes.
// With PAKO_BENCH_SIZES=FILE it also writes the sizes to FILE, a line
// "SIZE NAME" each, for another planner to be timed on the same set
// (bench/plan_fpart.sh).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/file_table.h"
#include "bench/support/bench_support.h"
#include "place/planner.h"
#include "place/probe.h"
#include "volume/file_cost.h"

using namespace pako;
using bench::now;

int main(int argc, char** argv) {
  uint32_t files = argc > 1 ? static_cast<uint32_t>(atol(argv[1])) : 100000;
  int seconds = argc > 2 ? atoi(argv[2]) : 3;
  uint64_t low = argc > 4 ? strtoull(argv[3], nullptr, 10) : 10000;
  uint64_t high = argc > 4 ? strtoull(argv[4], nullptr, 10) : 1400000;
  uint64_t volume_bytes = argc > 5 ? strtoull(argv[5], nullptr, 10) : 1474560;
  uint32_t seed = argc > 6 ? static_cast<uint32_t>(atol(argv[6])) : 1;
  if (files < 1 || seconds < 1 || low < 1 || high < low || volume_bytes < 512) {
    fprintf(stderr, "usage: harder_scale_bench [FILES [SECONDS [LOW HIGH [VOLUME [SEED]]]]]\n");
    return 2;
  }
  base::file_table table;
  std::mt19937_64 gen(seed);
  std::vector<std::string> names(files);
  uint64_t total = 0;
  for (uint32_t i = 0; i < files; i++) {
    names[i] = "file" + std::to_string(i);
    if (!table.add(names[i].c_str(), low + gen() % (high - low + 1))) {
      fprintf(stderr, "no memory for %u entries\n", files);
      return 2;
    }
    total += table.size(i);
  }
  table.files_left = files;
  if (const char* out = getenv("PAKO_BENCH_SIZES")) {
    FILE* f = fopen(out, "w");
    if (!f) {
      perror(out);
      return 2;
    }
    for (uint32_t i = 0; i < files; i++)
      fprintf(f, "%llu %s\n", static_cast<unsigned long long>(table.size(i)), names[i].c_str());
    if (fclose(f) != 0) {
      perror(out);
      return 2;
    }
  }
  place::plan_record plan;
  place::generator rng;
  plan.blank.unit_bytes = 512;
  plan.blank.file_metadata = false;
  plan.blank_capacity = volume_bytes;

  // The default mode on identical blank volumes, in the planner's units.
  std::vector<uint64_t> units(files);
  volume::volume_model model = volume::model_of(plan.blank.shape(),
                                                static_cast<int64_t>(volume_bytes), 0);
  for (uint32_t i = 0; i < files; i++)
    units[i] = volume::file_units(model, table.size(i), names[i].c_str());
  uint64_t all_units = 0;
  for (uint64_t u : units) all_units += u;
  const uint64_t minimum = (all_units + model.capacity - 1) / model.capacity;
  std::vector<int32_t> order, disk;
  double t = now();
  int32_t fit = place::default_pack(table, units, model.capacity, &order, &disk);
  double fit_took = now() - t;

  // The planner prints its lines; only the figures below matter here.
  fflush(stdout);
  FILE* saved = fdopen(dup(1), "w");
  if (!freopen("/dev/null", "w", stdout)) return 2;
  t = now();
  base::account account;
  place::plan_arrangement(plan, table, account, seconds, rng);
  double took = now() - t;
  fflush(stdout);
  dup2(fileno(saved), 1);

  int32_t planned = 0;
  for (uint32_t i = 0; i < files; i++)
    if (plan.plan_disk[i] > planned) planned = plan.plan_disk[i];
  fprintf(saved, "files          %u (%llu to %llu bytes, %.1f MB, seed %u)\n", files,
          static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
          total / 1e6, seed);
  fprintf(saved, "volume         %llu bytes\n", static_cast<unsigned long long>(volume_bytes));
  fprintf(saved, "minimum        %llu volumes\n", static_cast<unsigned long long>(minimum));
  fprintf(saved, "default mode   %d volumes (packed in %.3f s)\n", fit, fit_took);
  fprintf(saved, "/H plan        %d volumes (%.2f %% over the minimum)\n", planned,
          100.0 * (planned - static_cast<double>(minimum)) / static_cast<double>(minimum));
  fprintf(saved, "planning took  %.3f s against a budget of %d s\n", took, seconds);
  fclose(saved);
  return planned <= fit ? 0 : 1;
}
