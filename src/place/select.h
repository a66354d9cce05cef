// Choosing the next file: best fit by default, the plan under /H.
#pragma once

#include <stdint.h>

#include <vector>

#include <optional>

#include "base/account.h"
#include "base/file_table.h"
#include "place/planner.h"
#include "place/selection.h"
#include "volume/file_cost.h"
#include "place/skip_links.h"
#include "place/volume_tree.h"

namespace pako::volume {
class drive;
}  // namespace pako::volume

namespace pako::place {

// The remaining entries ordered by (size, index), so that the choice is the
// last live slot among those that fit; built at its first use from the
// table as it then stands (sizes never change afterwards; entries retired
// elsewhere are noticed as met). link[] skips dead slots: link[p] is p
// while slot p lives, an earlier slot once it is gone; slot 0 stands before
// all and never dies. Main thread only.
struct fit_index {
  bool built = false;
  bool failed = false;          // no memory: the scan does the work
  std::vector<uint32_t> order;  // slot p holds entry order[p - 1]
  skip_links link;              // sweeps go down: a used slot links to p - 1
  std::vector<uint32_t> dropped;  // scratch, reserved: drops allocate nothing
  // Entries passed over on the volume in the drive (passed[i] set; which
  // ones in passed_list), forgotten at a change: they cannot stand there
  // (their name is another file's copy there, or the file system refuses
  // their size) and wait for another volume.
  std::vector<char> passed;
  std::vector<uint32_t> passed_list;
  // The smallest whole capacity of a volume whose larger files were passed
  // over (too_large.h).
  base::byte_count swept = UINT64_MAX;
};

// Under /V: the room the manifest of the volume in the drive will need
// (volume/file_cost.h), kept back from its free space when a file is
// chosen.
struct manifest_room {
  bool on = false;        // the volume gets a manifest
  uint64_t existing = 0;  // bytes of the one there, which it is written beside
  uint64_t lines = 0;     // bytes of the lines of the files chosen for it so far
  uint64_t line_max = 0;  // the longest line a file of the run takes
  uint64_t unit = 0;      // the volume's allocation unit, as probed last
};

// What the choice is made with: the files, their limits, the plan to walk
// under /H (nullptr in the default mode) and the best fit's index. The
// table and limits are the run's and outlive the selector.
struct selector {
  selector(base::file_table& t, const base::limits& l, base::account& a)
      : table(t), limits(l), account(a) {}
  base::file_table& table;
  const base::limits& limits;
  base::account& account;  // notes the files dropped as too large
  plan_record* plan = nullptr;
  fit_index index;
  // Under /H: entries the plan handed out that could not stand on their
  // volume; once the plan is walked, they go the default way.
  std::vector<uint32_t> left_by_plan;
  manifest_room manifest;
  // The directories and names of the entries on the volume in the drive
  // (volume_tree.h), once the tree matters; a model per way of naming.
  tree_model trees[2];
  tree_marks marks;
  tree_rules rules;        // of the volume the choice is made for
  // Every entry's copy goes into the root of the volume the choice was
  // made for under a name no other entry's takes, on a file system that
  // tells names apart by their bytes alone (no folding of case, no short
  // aliases): what the copier may skip looking for (drive.h).
  bool names_apart = false;
  base::byte_count tree_swept = UINT64_MAX;  // as fit_index::swept, with directories
};

// Readies the rules of the choice for a volume of this shape (its family
// tells how it names, its unit what a directory costs there), asking
// `ask` whether a directory stands there (nullptr: blank, on paper).
// Leaves s.rules.model nullptr where the tree changes nothing.
void tree_ready(selector& s, const volume::volume_shape& shape,
                std::function<bool(const std::string&)> ask);
// Entry i's copy is on the volume in the drive: its directories and name
// count there from now on.
void placed(selector& s, uint32_t i);

// The next file, or a new diskette, or (under /H) the end of the plan.
selection select_file(volume::drive& target, selector& s);
// The entry cannot stand on the volume in the drive: it waits for another.
void pass_over(selector& s, uint32_t index);
// The volume in the drive changed: what was passed over may go on it.
void volume_changed(selector& s);
// The entry, retired when its copy was made, is pending again (the volume
// had no room for its copy at the commit): it waits for another volume.
void returned(selector& s, uint32_t index);

// Probes the volume and chooses: the largest remaining file that has room
// on it (ties to the higher index), or none. On a blank volume drops, with
// a message in table order, the files larger than its free space. With
// PAKO_MAX_FILES at its default this is best_fit_scan, otherwise
// best_fit_indexed. A file larger than the file system takes counts as
// larger than the free space; entries passed over are not chosen. A volume
// mounted read-only is said to be so, and nothing is chosen or dropped.
std::optional<uint32_t> best_fit_file(volume::drive& target, selector& s);
// The choice best_fit_file makes for a probe's free bytes and blank flag
// (what the manifest needs kept back); its manifest line is then counted.
std::optional<uint32_t> best_fit_choose(base::byte_count free, bool blank, selector& s);

// The two ways of choosing for a probe's free bytes and blank flag; both
// choose and drop exactly alike. The scan looks at every entry; the index
// costs O(log n) per choice, amortized, and falls back to the scan when
// there is no memory for it.
std::optional<uint32_t> best_fit_scan(base::file_table& table, base::account& account,
                                      base::byte_count free, bool blank,
                                      const std::vector<char>* passed = nullptr,
                                      const tree_rules* rules = nullptr);
std::optional<uint32_t> best_fit_indexed(base::file_table& table, base::account& account,
                                         base::byte_count free, bool blank, fit_index& index,
                                         const tree_rules* rules = nullptr);

}  // namespace pako::place
