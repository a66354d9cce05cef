// What the run must not overwrite or wipe: the sources it has still to copy
// and the copies it has made. Owned by the run; main thread only: written
// by the copier, read by the copier, the wipe and the diskette change.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace pako::base {
struct file_table;
}  // namespace pako::base

namespace pako::volume {

class drives;

// A copy this run made, as copy_of gives it: its name on the drive
// ("A:NAME"), the file as it stood after its rename (device, inode, size
// and modification time), and the file it was copied from (device and
// inode).
struct copy_made {
  std::string dest;
  platform::file_identity file;
  platform::file_identity source;
};

class keep {
 public:
  // The sources are the pending entries of `table`; names resolve through
  // `d`. Both outlive the record.
  keep(const base::file_table& table, const drives& d) : table_(table), drives_(d) {}

  // The sources (device, inode) as the load opened them, one per entry in
  // table order, so that note_sources need not look at them again.
  void sources_seen(std::vector<std::pair<uint64_t, uint64_t>> ids) { seen_ = std::move(ids); }
  // Notes which file every entry's source is: as the load saw it (the
  // sources seen, when they name every entry), else looked at afresh.
  // Called once, before the first copy.
  void note_sources();
  // The pending entry (not yet retired) whose source is this file, other
  // than `except`; none when there is none.
  std::optional<uint32_t> pending_source(const platform::file_identity& id,
                                         std::optional<uint32_t> except = std::nullopt) const;
  // Whether the run still needs the file (a pending source): the sweep for
  // left-over temporaries never removes it (temp_record.h). Asked only for
  // a file that a record proves a dead run's temporary: rare, so the names
  // are looked up then.
  bool needed(const platform::file_identity& id) const;

  void note_copy(const std::string& dest, const platform::file_identity& file,
                 const platform::file_identity& source);
  // The copy this run made that is this file, unchanged since; none.
  // Where inode numbers do not name files (stable_ids false), a copy on the
  // same device of the same size and modification time counts as it.
  std::optional<copy_made> copy_of(const platform::file_identity& id,
                                   bool stable_ids = true) const;
  // Whether the volume in the target drive holds a copy made in this run:
  // one of the copies' names on it names a plain file of that copy's size
  // and modification time.
  bool volume_written() const;

 private:
  // A copy made, in 56 bytes: a run of a million files keeps a million.
  struct made {
    uint64_t dev, ino;
    int64_t size;
    int64_t mtime_sec;
    int32_t mtime_nsec;
    uint32_t dest;  // where its name starts in dests_; NO_DEST: not kept
    uint64_t source_dev, source_ino;
  };
  static constexpr uint32_t NO_DEST = UINT32_MAX;
  // Copies by a key (a pair of their numbers), for lookup: open
  // addressing, each slot a copy's index plus one (0: empty), at most half
  // full. Copies are only ever added.
  struct copy_index {
    std::pair<uint64_t, uint64_t> (*key)(const made&);
    bool latest_only;  // a copy under a key already there takes its slot
    std::vector<uint32_t> slots;
    uint32_t used = 0;
  };
  void index_add(copy_index* x, uint32_t at) const;
  // Calls found(index) for each copy under `key`, in no set order.
  template <class visit>
  void index_find(const copy_index& x, std::pair<uint64_t, uint64_t> key, visit found) const;
  copy_made shown(const made& m) const;

  const base::file_table& table_;
  const drives& drives_;
  // The file (device, inode) of each entry's source as it was when copying
  // began, sorted for lookup; an entry that could not be looked at has none.
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint32_t>> by_id_;
  std::vector<made> copies_;
  std::string dests_;  // the copies' names, each ended by a NUL
  // The latest of the copies on each file (device, inode).
  copy_index by_file_{file_key, true, {}, 0};
  // Every copy by device and size, for volumes whose inode numbers do not
  // name files: made when first asked for (most runs never do), then kept.
  mutable copy_index by_size_{size_key, false, {}, 0};
  mutable bool by_size_made_ = false;
  static std::pair<uint64_t, uint64_t> file_key(const made& m) { return {m.dev, m.ino}; }
  static std::pair<uint64_t, uint64_t> size_key(const made& m) {
    return {m.dev, static_cast<uint64_t>(m.size)};
  }
  // What the load saw of each entry's source, until note_sources.
  std::vector<std::pair<uint64_t, uint64_t>> seen_;
};

}  // namespace pako::volume
