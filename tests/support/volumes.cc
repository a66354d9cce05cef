#include "support/volumes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pako::test {
namespace {

bool fuse_kind(fs_kind k) {
  return k == fs_kind::exfat_4k || k == fs_kind::exfat_32k || k == fs_kind::ntfs;
}

bool have_tool(const std::string& name) { return sh("command -v " + name); }

// Mount points below `base`, in the order they were mounted.
std::vector<std::string> mounts_below(const std::string& base) {
  std::vector<std::string> points;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (point.rfind(base + "/", 0) == 0) points.push_back(point);
  }
  return points;
}

// Waits up to `seconds` for a child to end; its status, or -1.
int wait_child(pid_t pid, double seconds) {
  double deadline = now_seconds() + seconds;
  for (;;) {
    int status = 0;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) return status;
    if (w < 0 && errno != EINTR) return -1;
    if (now_seconds() > deadline) return -1;
    usleep(10000);
  }
}

}  // namespace

const char* fs_kind_name(fs_kind k) {
  switch (k) {
    case fs_kind::tmpfs: return "tmpfs";
    case fs_kind::ext2: return "ext2";
    case fs_kind::ext4: return "ext4";
    case fs_kind::exfat_4k: return "exfat_4k";
    case fs_kind::exfat_32k: return "exfat_32k";
    default: return "ntfs";
  }
}

std::string fs_kind_missing(fs_kind k) {
  if (geteuid() != 0) return "real volumes need root (mount); not root here";
  std::vector<std::string> tools;
  if (k == fs_kind::ext2 || k == fs_kind::ext4) tools = {"mkfs.ext2", "mkfs.ext4", "losetup"};
  if (k == fs_kind::exfat_4k || k == fs_kind::exfat_32k)
    tools = {"mkfs.exfat", "mount.exfat-fuse", "losetup"};
  if (k == fs_kind::ntfs) tools = {"mkntfs", "ntfs-3g", "losetup"};
  for (const std::string& t : tools)
    if (!have_tool(t)) return t + " is not installed (scripts/test installs it)";
  if (fuse_kind(k) && access("/dev/fuse", R_OK | W_OK) != 0)
    return "no /dev/fuse: this kernel has no FUSE";
  return "";
}

bool sh(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

uint64_t free_bytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool is_mounted(const std::string& dir) {
  struct stat a, b;
  return stat(dir.c_str(), &a) == 0 && stat((dir + "/..").c_str(), &b) == 0 &&
         a.st_dev != b.st_dev;
}

volume_rig::~volume_rig() {
  // The latest mount first; a plain umount, as a user would, lazy only
  // when something still holds it.
  std::vector<std::string> points = mounts_below(base);
  for (auto p = points.rbegin(); p != points.rend(); ++p)
    if (umount2(p->c_str(), 0) != 0) umount2(p->c_str(), MNT_DETACH);
  if (base_mounted) umount2(base.c_str(), MNT_DETACH);
  for (auto& l : loops) sh("losetup -d " + l);
}

std::string volume_rig::start() {
  make_dir(base);
  make_dir(src);
  if (mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64m") != 0)
    return std::string("mount tmpfs: ") + strerror(errno);
  base_mounted = true;
  if (mount(nullptr, base.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
    return std::string("make private: ") + strerror(errno);
  make_dir(drive);
  return "";
}

std::string volume_rig::make_image(fs_kind k, std::string* why, const std::string& flags,
                                   off_t size) {
  if (std::string missing = fs_kind_missing(k); !missing.empty()) return *why = missing, "";
  std::string image = base + "/image-" + std::to_string(++images);
  write_file(image, "");
  // ext4 wants room for its journal, NTFS for its MFT and log; exFAT with
  // 32K clusters has only 45 of them in 1440K.
  off_t own = k == fs_kind::ext4 || k == fs_kind::exfat_32k ? 8 << 20
              : k == fs_kind::ntfs                          ? 4 << 20
                                                            : 1440 * 1024;
  if (truncate(image.c_str(), size ? size : own) != 0) return *why = "cannot size the image", "";
  std::string mkfs = k == fs_kind::ext2        ? "mkfs.ext2 -q -F "
                     : k == fs_kind::ext4      ? "mkfs.ext4 -q -F "
                     : k == fs_kind::exfat_4k  ? "mkfs.exfat -c 4K -b 4K "
                     : k == fs_kind::exfat_32k ? "mkfs.exfat -c 32K "
                                               : "mkntfs -F -Q ";
  if (!sh(mkfs + flags + " " + image)) return *why = mkfs + flags + " failed", "";
  return image;
}

std::string volume_rig::attach_image(const std::string& image, std::string* why) {
  std::string dev;
  for (int attempt = 0; attempt < 5; attempt++) {
    dev = sh_out("losetup -f --show " + image + " 2>/dev/null");
    if (dev.rfind("/dev/loop", 0) == 0) break;
    usleep(100000);  // taken by a test beside this one: try another
  }
  if (dev.rfind("/dev/loop", 0) != 0) return *why = "no free loop device", "";
  loops.push_back(dev);
  return dev;
}

std::string volume_rig::attach(fs_kind k, std::string* why) {
  std::string image = make_image(k, why);
  if (image.empty()) return "";
  return attach_image(image, why);
}

std::string volume_rig::mount_image(fs_kind k, const std::string& image,
                                    const std::string& point, const std::string& opts) {
  std::string command;
  if (fuse_kind(k)) {
    // The FUSE drivers are given the loop device, not the image.
    std::string why;
    std::string dev = attach_image(image, &why);
    if (dev.empty()) return why;
    command = (k == fs_kind::ntfs ? "ntfs-3g " : "mount.exfat-fuse ") +
              (opts.empty() ? "" : "-o " + opts + " ") + dev + " " + point;
  } else {
    command = std::string("mount -t ") + fs_kind_name(k) + " -o loop" +
              (opts.empty() ? "" : "," + opts) + " " + image + " " + point;
  }
  // A loop device taken by a test beside this one between its choice and
  // its use fails the mount, and so does an image whose loop device from
  // its last mount the kernel has not let go of yet (it does that after
  // the umount, later on a busy machine): another try, a moment later.
  bool mounted = false;
  for (int attempt = 0; attempt < 40 && !(mounted = sh(command)); attempt++) usleep(100000);
  if (!mounted) return "cannot mount: " + command;
  if (fuse_kind(k)) fuse_loops[point] = loops.back();
  return "";
}

std::string volume_rig::unmount(const std::string& point) {
  // pako's watch looks at the drive every 100 ms, and a look holds the
  // mount for an instant (longer through FUSE, where the driver answers):
  // a umount that meets one says "busy", and the user tries again.
  double deadline = now_seconds() + 2;
  while (umount2(point.c_str(), 0) != 0) {
    if (errno != EBUSY || now_seconds() > deadline)
      return "umount " + point + ": " + strerror(errno);
    usleep(20000);
  }
  auto loop = fuse_loops.find(point);
  if (loop == fuse_loops.end()) return "";
  // Detached once its driver lets go of it (losetup -d defers until then).
  const std::string device = loop->second;
  fuse_loops.erase(loop);
  if (!sh("losetup -d " + device)) return "cannot detach " + device;
  loops.erase(std::find(loops.begin(), loops.end(), device));
  return "";
}

std::string volume_rig::mount_fresh(fs_kind k, const std::string& point,
                                    const std::string& flags, std::string* image,
                                    off_t size) {
  if (k == fs_kind::tmpfs) {
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1440k") != 0)
      return std::string("mount tmpfs: ") + strerror(errno);
    return "";
  }
  std::string why;
  std::string made = make_image(k, &why, flags, size);
  if (made.empty()) return why;
  if (image) *image = made;
  return mount_image(k, made, point);
}

run_options volume_rig::options(std::vector<std::string> args,
                                const std::string& drive_value) const {
  run_options o;
  o.args = std::move(args);
  o.env = {{"PAKO_DRIVE_A", drive_value.empty() ? drive : drive_value}};
  o.timeout_seconds = 60;
  return o;
}

std::string volume_rig::source(const std::string& name, size_t size, uint32_t seed) const {
  std::string path = src + "/" + name;
  write_file(path, make_bytes(size, seed));
  return path;
}

std::vector<std::map<std::string, std::string>> read_volumes(
    volume_rig* r, fs_kind k, const std::vector<std::string>& images,
    std::vector<std::map<std::string, std::string>>* trees,
    std::vector<std::map<std::string, int64_t>>* times) {
  std::vector<std::map<std::string, std::string>> volumes;
  std::string point = r->base + "/check";
  make_dir(point);
  for (const std::string& image : images) {
    std::map<std::string, std::string>& files = volumes.emplace_back();
    if (!r->mount_image(k, image, point, "ro").empty()) {
      files["(cannot mount " + image + ")"] = "";
      if (trees) trees->emplace_back();
      if (times) times->emplace_back();
      continue;
    }
    std::map<std::string, std::string> tree = read_tree(point);
    std::map<std::string, int64_t> when = tree_times(point);
    for (auto it = tree.begin(); it != tree.end();)
      it = it->first.rfind("lost+found/", 0) == 0 ? tree.erase(it) : std::next(it);
    for (auto& [name, bytes] : tree)
      if (name.back() != '/') files[name] = bytes;
    if (trees) trees->push_back(std::move(tree));
    if (times) times->push_back(std::move(when));
    r->unmount(point);
  }
  return volumes;
}

int operate_real_drive(volume_rig* r, session* s, fs_kind k, std::vector<std::string>* images,
                       int* write_errors) {
  enum { REMOVE, INSERT, PROMPT, WRITE_ERROR };
  const std::vector<std::string> prompts = {
      "Remove diskette in drive A\n", "Insert new diskette in drive A\n",
      "Insert new diskette in drive A:\n", "<A>bort <R>etry <I>gnore\n"};
  auto next_volume = [&] {
    std::string image;
    if (r->mount_fresh(k, r->drive, r->series_flags, &image).empty()) images->push_back(image);
  };
  for (;;) {
    int seen = session_expect_any(s, prompts, 60);
    if (seen < 0) break;
    if (seen == REMOVE) {
      r->unmount(r->drive);
    } else if (seen == INSERT) {
      if (!is_mounted(r->drive)) next_volume();
    } else if (seen == PROMPT) {
      if (!session_expect(s, "any other key to continue\n", 10)) break;
      if (is_mounted(r->drive)) r->unmount(r->drive);
      next_volume();
      session_send(s, "\n");
    } else {
      ++*write_errors;
      session_close_input(s);
    }
  }
  return session_finish(s);
}

series_result run_series(volume_rig* r, fs_kind k, const std::string& first,
                         const run_options& o) {
  series_result res;
  res.images.push_back(first);
  if (!is_mounted(r->drive) && !r->mount_image(k, first, r->drive).empty()) return res;
  running run;
  session_start(&run.s, o);
  res.status = operate_real_drive(r, &run.s, k, &res.images, &res.write_errors);
  res.out = run.s.out;
  if (is_mounted(r->drive)) r->unmount(r->drive);
  res.volumes = read_volumes(r, k, res.images, &res.trees, &res.times);
  return res;
}

int last_best(const std::string& out) {
  int best = -1;
  for (size_t at = out.find("Best so far is "); at != std::string::npos;
       at = out.find("Best so far is ", at + 1))
    sscanf(out.c_str() + at, "Best so far is %d disks", &best);
  return best;
}

std::string misplaced_files(const std::map<std::string, std::string>& sources,
                            const std::vector<std::map<std::string, std::string>>& volumes) {
  std::string wrong;
  std::map<std::string, int> copies;
  for (size_t v = 0; v < volumes.size(); v++)
    for (auto& [name, bytes] : volumes[v]) {
      std::string where = " on volume " + std::to_string(v + 1) + "\n";
      auto source = sources.find(name);
      if (source == sources.end()) wrong += "stray " + name + where;
      else if (bytes != source->second) wrong += "differs: " + name + where;
      copies[name]++;
    }
  for (auto& [name, bytes] : sources)
    if (copies[name] != 1)
      wrong += name + ": " + std::to_string(copies[name]) + " copies\n";
  return wrong;
}

lying_fs::~lying_fs() {
  if (pid <= 0) return;
  if (umount2(point.c_str(), 0) != 0) umount2(point.c_str(), MNT_DETACH);
  if (wait_child(pid, 10) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::string lying_fs_start(lying_fs* fs, const std::string& point, uint64_t capacity,
                           const std::vector<std::string>& more) {
  if (geteuid() != 0) return "a FUSE mount for every user needs root; not root here";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse: this kernel has no FUSE";
  // The system's python3, where Debian's python3-fusepy lies, and isolated
  // (-I): a pyenv's or a virtualenv's PYTHONHOME or PYTHONPATH in the
  // environment would hide the system's modules from it.
  if (!sh("/usr/bin/python3 -I -c 'import fusepy'"))
    return "the system python3 with fusepy is not installed (scripts/test installs python3-fusepy)";
  std::string script = std::string(PAKO_SOURCE_DIR) + "/tools/pako_liar.py";
  std::vector<std::string> args = {"python3", "-I", script, "--capacity", std::to_string(capacity)};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(point);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = point + ".log";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    execv("/usr/bin/python3", argv.data());
    _exit(127);
  }
  fs->point = point;
  fs->pid = pid;
  double deadline = now_seconds() + 20;
  while (!is_mounted(point)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid || now_seconds() > deadline) {
      fs->pid = -1;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return "the lying file system did not mount: " + read_file(log);
    }
    usleep(20000);
  }
  return "";
}

std::string lying_fs_stop(lying_fs* fs) {
  if (fs->pid <= 0) return "not running";
  if (umount2(fs->point.c_str(), 0) != 0)
    return "umount " + fs->point + ": " + strerror(errno);
  int status = wait_child(fs->pid, 10);
  if (status == -1) {
    kill(fs->pid, SIGKILL);
    waitpid(fs->pid, nullptr, 0);
  }
  fs->pid = -1;
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the lying file system did not end cleanly";
  return "";
}

}  // namespace pako::test
