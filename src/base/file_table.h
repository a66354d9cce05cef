// The table of files to copy, in argument order, and the limits on what it
// admits. Owned by the run; filled by the main thread at start-up;
// afterwards only the main thread retires entries.
//
// Under /S a file found in a named directory lies in a directory of the
// table's own (dir_entry): each directory is stored once, with its parent,
// and a file holds only its leaf and its directory. What stands on a volume
// is the target's directories, then the file's directories from the named
// one down, then its leaf.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

namespace pako::base {

// A count of bytes: file sizes, free space, totals.
using byte_count = uint64_t;

// The defaults of PAKO_MAX_FILES and PAKO_MAX_FILE_SIZE: a diskette's world.
constexpr uint32_t MAX_FILES = 6000;
constexpr byte_count MAX_FILE_SIZE = 3500000;
// The most PAKO_MAX_FILES may ask for: indices are signed 32-bit.
constexpr uint32_t MAX_FILES_LIMIT = INT32_MAX;

// No directory: the volume's root.
constexpr uint32_t NO_DIR = UINT32_MAX;

// Set at start-up from the environment (run/options.h), read-only
// afterwards.
struct limits {
  byte_count max_file_size = MAX_FILE_SIZE;  // largest file admitted
  uint32_t max_files = MAX_FILES;            // most entries in one run
  // True when a limit is raised past what a diskette-era volume can
  // report: free space is then reported uncapped.
  bool free_uncapped() const { return max_file_size > INT32_MAX; }
};

// A directory on the volumes: one of the target's (`A:\backup`), or one of
// a tree named under /S.
struct dir_entry {
  uint32_t parent = NO_DIR;
  // Its name on the volume, one component (a heap copy, owned by the
  // table); "" for a named directory whose contents go where it stands
  // ("." or "/" named).
  char* name = nullptr;
  // The source it is, as named: set for a named directory only (its
  // subdirectories are their parent's source and their name); nullptr for
  // those and for the target's.
  char* source = nullptr;
  bool target = false;  // one of the target's: no source, its time left alone
  uint32_t mode = 0;    // the source's permission bits
  timespec mtime = {};  // the source's modification time
};

// One file to copy, or one directory to make that holds nothing to copy.
struct file_entry {
  // A copy in the table's block of names, owned by the table: the argument
  // as given, or under /S the leaf of a file found in `dir`. Emptied once
  // the entry is done or dropped, never freed before the table goes.
  char* name = nullptr;
  byte_count size = 0;  // 1 to limits.max_file_size (0 in a tree, or a directory)
  // The directory the copy goes into: the target's last, or the file's
  // own in a tree; for a directory to make, that directory.
  uint32_t dir = NO_DIR;
  uint8_t kind = NAMED;
  enum : uint8_t {
    NAMED,      // a file named: its name is the source, its leaf the copy's
    FOUND,      // a file found in a tree: its name is the leaf in dir
    EMPTY_DIR,  // the directory dir, made although nothing goes into it
  };
};

// How a retirement counts: the driver and the selector count files_left
// down; the planner's drops do not (the plan walk ends the run instead).
enum retire_count { RETIRE_COUNTED, RETIRE_UNCOUNTED };

struct file_table {
  file_table() = default;
  ~file_table();
  file_table(const file_table&) = delete;
  file_table& operator=(const file_table&) = delete;

  // Appends an entry with a copy of `name`. False, with the table as it
  // was, when memory runs out.
  bool add(const char* name, byte_count size, uint32_t dir = NO_DIR,
           uint8_t kind = file_entry::NAMED);
  // Appends a directory with a copy of `name` (and of `source` when
  // given): its index, or NO_DIR when memory runs out.
  uint32_t add_dir(const dir_entry& d, const char* name, const char* source = nullptr);
  // Removes every entry and directory (freeing the names) and the count.
  void clear();

  uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
  const char* name(uint32_t i) const { return entries[i].name; }
  byte_count size(uint32_t i) const { return entries[i].size; }
  uint32_t dir(uint32_t i) const { return entries[i].dir; }
  bool is_dir(uint32_t i) const { return entries[i].kind == file_entry::EMPTY_DIR; }
  bool found(uint32_t i) const { return entries[i].kind != file_entry::NAMED; }
  bool pending(uint32_t i) const { return entries[i].name[0] != '\0'; }
  // Retires an entry: empties its name and, when counted, counts
  // files_left down. The one way an entry leaves the table.
  void retire(uint32_t i, retire_count how = RETIRE_COUNTED);
  // Puts a counted retirement back: the entry, whose name began with
  // `first` before it was retired, is pending again (its copy did not
  // stand after all).
  void unretire(uint32_t i, char first);

  // The source of a pending entry: its name as given, or its directory's
  // source and its leaf. What is opened, and what messages show.
  std::string path(uint32_t i) const;
  // The source of a directory of a tree.
  std::string dir_path(uint32_t d) const;
  // The directories a copy of entry i stands in, from the volume's root
  // down (those whose name is "" left out).
  std::vector<uint32_t> dirs_of(uint32_t i) const;
  // The leaf of entry i's copy ("" for a directory to make).
  std::string leaf(uint32_t i) const;
  // The same, within the entry's own name ("" for a directory): no copy.
  const char* leaf_in_name(uint32_t i) const;
  // Where entry i goes below the volume's root, the parts joined by `sep`
  // (a directory's with `sep` at its end).
  std::string volume_path(uint32_t i, char sep = '/') const;

  // Main thread only. The writer thread is handed the name and size of the
  // file it writes (copy/copier.h), never the table.
  std::vector<file_entry> entries;
  std::vector<dir_entry> dirs;
  uint32_t files_left = 0;  // counted down as entries retire
  bool folders = false;     // filled under /S

 private:
  // The entries' names, one after another in blocks that never move (a
  // name each from the heap would cost its allocation's overhead again).
  char* name_copy(const char* name);
  std::vector<char*> name_blocks_;
  char* block_at_ = nullptr;  // where the next name goes in the last block
  size_t block_left_ = 0;
};

}  // namespace pako::base
