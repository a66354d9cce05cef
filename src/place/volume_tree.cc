#include "place/volume_tree.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace pako::place {

bool folds_case(volume::fs_family family) {
  return family == volume::fs_family::FAT || family == volume::fs_family::EXFAT ||
         family == volume::fs_family::FUSE_UNKNOWN;
}

namespace {

std::string folded_name(const char* name, bool folded) {
  std::string s = name;
  if (folded)
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Key of a name within a volume directory.
std::string key_of(uint32_t dir, const std::string& name) {
  std::string key(reinterpret_cast<const char*>(&dir), sizeof dir);
  return key + name;
}

}  // namespace

void tree_build(tree_model& m, const base::file_table& table, bool folded) {
  m = tree_model{};
  m.folded = folded;
  std::unordered_map<std::string, uint32_t> dirs, names;
  const uint32_t nd = static_cast<uint32_t>(table.dirs.size());
  m.vdir_of.assign(nd, NO_DIR);
  // Parents come before their children in the table.
  for (uint32_t d = 0; d < nd; d++) {
    const base::dir_entry& e = table.dirs[d];
    const uint32_t up = e.parent == NO_DIR ? NO_DIR : m.vdir_of[e.parent];
    if (!e.name[0]) {
      m.vdir_of[d] = up;
      continue;
    }
    auto [at, fresh] = dirs.insert({key_of(up, folded_name(e.name, folded)),
                                    static_cast<uint32_t>(m.parent.size())});
    if (fresh) {
      m.parent.push_back(up);
      m.rep.push_back(d);
      m.depth.push_back(up == NO_DIR ? 1 : m.depth[up] + 1);
    }
    m.vdir_of[d] = at->second;
  }
  const uint32_t n = table.count();
  m.entry_dir.assign(n, NO_DIR);
  m.name_id.assign(n, NO_NAME);
  std::vector<uint32_t> uses;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t d = table.dir(i);
    const uint32_t v = d == NO_DIR ? NO_DIR : m.vdir_of[d];
    m.entry_dir[i] = v;
    if (v != NO_DIR) m.any_dirs = true;
    if (table.is_dir(i) || !table.pending(i)) continue;
    auto [at, fresh] = names.insert({key_of(v, folded_name(table.leaf(i).c_str(), folded)),
                                     static_cast<uint32_t>(uses.size())});
    if (fresh) uses.push_back(0);
    if (++uses[at->second] > 1) m.conflicts = true;
    m.name_id[i] = at->second;
  }
  m.names = static_cast<uint32_t>(uses.size());
  m.built = true;
}

std::string tree_dir_path(const tree_model& m, const base::file_table& table, uint32_t v) {
  std::vector<const char*> parts;
  for (; v != NO_DIR; v = m.parent[v]) parts.push_back(table.dirs[m.rep[v]].name);
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  return path;
}

std::vector<std::vector<uint32_t>> tree_folders(const tree_model& m,
                                                const base::file_table& table) {
  std::vector<std::vector<uint32_t>> by_dir(m.parent.size());
  for (uint32_t i = 0; i < table.count(); i++) {
    const uint32_t v = m.entry_dir[i];
    if (v == NO_DIR || !table.pending(i) || !table.found(i) || table.is_dir(i)) continue;
    by_dir[v].push_back(i);
  }
  std::vector<std::vector<uint32_t>> folders;
  for (auto& files : by_dir)
    if (!files.empty()) folders.push_back(std::move(files));
  return folders;
}

namespace {

void marks_fit(const tree_model& m, tree_marks& k) {
  if (k.dir_on.size() < m.parent.size()) {
    k.dir_on.resize(m.parent.size(), 0);
    k.dir_asked.resize(m.parent.size(), 0);
  }
  if (k.name_on.size() < m.names) k.name_on.resize(m.names, 0);
}

}  // namespace

uint64_t tree_rules::extra(uint32_t i) const {
  marks_fit(*model, *marks);
  tree_marks& k = *marks;
  uint64_t cost = 0;
  for (uint32_t v = model->entry_dir[i]; v != NO_DIR; v = model->parent[v]) {
    if (k.dir_on[v] == k.serial) break;
    if (ask && k.dir_asked[v] != k.serial) {
      k.dir_asked[v] = k.serial;
      if (ask(tree_dir_path(*model, *table, v))) {
        k.dir_on[v] = k.serial;  // and so is every one above it
        break;
      }
    }
    cost += dir_bytes;
  }
  return cost;
}

uint64_t tree_rules::full(uint32_t i) const {
  const uint32_t v = model->entry_dir[i];
  return v == NO_DIR ? 0 : model->depth[v] * dir_bytes;
}

bool tree_rules::taken(uint32_t i) const {
  const uint32_t id = model->name_id[i];
  if (id == NO_NAME) return false;
  marks_fit(*model, *marks);
  return marks->name_on[id] == marks->serial;
}

void tree_rules::place(uint32_t i) const {
  marks_fit(*model, *marks);
  tree_marks& k = *marks;
  for (uint32_t v = model->entry_dir[i]; v != NO_DIR && k.dir_on[v] != k.serial; v = model->parent[v])
    k.dir_on[v] = k.serial;
  const uint32_t id = model->name_id[i];
  if (id != NO_NAME) k.name_on[id] = k.serial;
}

}  // namespace pako::place
