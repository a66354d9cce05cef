// PLACEHOLDER: being written.
#include "place/planner.h"
namespace pako::place {
plan_record plan;
void rng_seed(uint32_t) {}
int32_t rng_next() { return 0; }
void require_blank() {}
void plan_arrangement() {}
int32_t next_planned_file() { return -2; }
}
