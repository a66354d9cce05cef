// Trials per second of the /H search against a plain reference trial, and
// the diskettes it plans against the lower bound and the default mode.
// Run by hand: planner_bench [seconds of search, default 3]
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "place/planner.h"
#include "place/probe.h"
#include "platform/clock.h"
#include "base/file_table.h"
#include "base/settings.h"
#include "run/options.h"

using namespace pako;
using place::plan;
using base::file_table;

namespace {

constexpr int32_t CAPACITY = 1457664;  // free space of a blank 1440K diskette

std::vector<std::string> names;

void make_set(uint32_t count, uint32_t low, uint32_t high, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<uint32_t> size(low, high);
  names.assign(count, "");
  for (uint32_t i = 0; i < count; i++) {
    names[i] = "file" + std::to_string(i);
    file_table.file_name[i] = names[i].data();
    file_table.file_size[i] = size(gen);
  }
  file_table.file_count = count;
  file_table.files_left = count;
}

double now() { return platform::clock_ms() / 1000.0; }

// The trial as written straightforwardly: the plan record's arrays, the %
// operator per draw, a name test and a trial_disk store per entry.
int32_t reference_trial(int32_t capacity) {
  const int32_t n = static_cast<int32_t>(file_table.file_count);
  for (int32_t j = 0; j < n; j++) plan.shuffle_order[j] = j;
  for (int32_t j = 0; j < n; j++) {
    int32_t m = place::rng_next() % n;
    int32_t t = plan.shuffle_order[j];
    plan.shuffle_order[j] = plan.shuffle_order[m];
    plan.shuffle_order[m] = t;
  }
  int32_t disks = 1;
  int32_t space = capacity;
  for (int32_t j = 0; j < n; j++) {
    int32_t e = plan.shuffle_order[j];
    plan.trial_disk[e] = 0;
    if (file_table.file_name[e][0] != '\0') {
      int32_t size = static_cast<int32_t>(file_table.file_size[e]);
      if (space - size < 0) {
        disks++;
        space = capacity;
      }
      space -= size;
      plan.trial_disk[e] = disks;
    }
  }
  return disks;
}

volatile int32_t sink;

template <typename F>
double trials_per_second(double seconds, F trial) {
  long trials = 0;
  double start = now(), elapsed = 0;
  while (elapsed < seconds) {
    elapsed = now() - start;
    sink = trial();
    trials++;
  }
  return trials / elapsed;
}

int32_t planned_disks() {
  int32_t most = 0;
  for (uint32_t i = 0; i < file_table.file_count; i++)
    if (plan.plan_disk[i] > most) most = plan.plan_disk[i];
  return most;
}

void bench_set(const char* label, uint32_t count, uint32_t low, uint32_t high,
               int seconds) {
  make_set(count, low, high, 12345 + count);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; i++) sum += file_table.file_size[i];
  int32_t bound = static_cast<int32_t>((sum + CAPACITY - 1) / CAPACITY);
  double pack_start = now();
  int32_t fit = place::default_pack(CAPACITY, plan.plan_order, plan.plan_disk);
  double pack_ms = (now() - pack_start) * 1000;

  place::rng_seed(1);
  double ref = trials_per_second(1.0, [] { return reference_trial(CAPACITY); });
  place::trial_prepare(CAPACITY);
  place::rng_seed(1);
  double fast = trials_per_second(1.0, [] { return place::trial_run(9999); });
  place::rng_seed(1);
  double cut = trials_per_second(1.0, [fit] { return place::trial_run(fit); });

  // The random search alone, for contrast with the planner's result.
  place::rng_seed(1);
  int32_t random_best = 9999;
  double start = now();
  while (now() - start < seconds) {
    int32_t d = place::trial_run(random_best);
    if (d < random_best) random_best = d;
  }

  place::target.blank_capacity = CAPACITY;
  base::settings.harder_seconds = seconds;
  plan = place::plan_record{};
  printf("  -- plan_arrangement output:\n");
  fflush(stdout);
  place::plan_arrangement();
  int32_t planned = planned_disks();

  printf("%s: %u files\n", label, count);
  printf("  trials/s: reference %.0f, kernel %.0f (%.2fx), kernel with cut-off %.0f (%.2fx)\n",
         ref, fast, fast / ref, cut, cut / ref);
  printf("  diskettes: lower bound %d, default mode %d, random search alone %d, /H %ds %d\n",
         bound, fit, random_best, seconds, planned);
  printf("  default packing: %.0f ms\n\n", pack_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 3;
  if (seconds < 1) seconds = 3;
  platform::clock_ms();
  bench_set("10 KB - 1.4 MB", 100, 10000, 1400000, seconds);
  bench_set("10 KB - 1.4 MB", 1000, 10000, 1400000, seconds);
  bench_set("10 KB - 1.4 MB", 6000, 10000, 1400000, seconds);
  bench_set("1 KB - 100 KB", 6000, 1000, 100000, seconds);
  return 0;
}
