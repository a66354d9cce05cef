#include "support/harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pako::test {

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The environment of a started program: PATH and HOME, the sanitizers'
// options and the test's own variables.
std::vector<std::string> program_env(const run_options& o) {
  std::vector<std::string> env;
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  for (auto& [k, v] : o.env) env.push_back(k + "=" + v);
  return env;
}

void program_image_fill(program_image* image, const run_options& o) {
  image->program = o.program.find('/') == std::string::npos ? bin_path(o.program) : o.program;
  image->cwd = o.cwd;
  image->open_files = o.open_files;
  image->args = o.args;
  image->env = program_env(o);
  image->argv = {image->program.data()};
  for (std::string& a : image->args) image->argv.push_back(a.data());
  image->argv.push_back(nullptr);
  image->envp.clear();
  for (std::string& e : image->env) image->envp.push_back(e.data());
  image->envp.push_back(nullptr);
}

void program_image_exec(const program_image& image) {
  if (!image.cwd.empty() && chdir(image.cwd.c_str()) != 0) _exit(126);
  if (image.open_files) {
    // Exactly that many: nothing this process inherited takes a slot.
    close_range(3, ~0U, 0);
    rlimit lim{image.open_files, image.open_files};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
  }
  execve(image.program.c_str(), image.argv.data(), image.envp.data());
  _exit(127);
}

run_options pako_run(std::vector<std::string> args, const std::string& volume,
                     const std::string& size) {
  run_options o;
  o.args = std::move(args);
  o.env = {{"PAKO_DRIVE_A", volume}, {"PAKO_DRIVE_A_SIZE", size}};
  return o;
}

void with_faults(run_options* o, const std::string& rules) {
  o->program = "pako_faulty";
  o->env.push_back({"PAKO_FAULTS", rules});
}

bool can_act_as_other() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

void as_user(run_options* o, unsigned uid, const temp_dir& dir) {
  chmod(dir.path.c_str(), 0755);
  const std::string from = o->program.find('/') == std::string::npos ? bin_path(o->program)
                                                                      : o->program;
  const std::string copy = dir.at(".bin-" + from.substr(from.rfind('/') + 1) + "-" + std::to_string(uid));
  if (!file_exists(copy)) {
    write_file(copy, read_file(from));
    chmod(copy.c_str(), 0755);
  }
  const std::string id = std::to_string(uid);
  std::vector<std::string> args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", copy};
  args.insert(args.end(), o->args.begin(), o->args.end());
  o->args = std::move(args);
  o->program = "/usr/bin/setpriv";
}

std::string bin_path(const std::string& name) {
  return std::string(PAKO_BIN_DIR) + "/" + name;
}

pid_t spawn_program(const run_options& o, int* in_fd, int* out_fd, int* err_fd) {
  // Close-on-exec from the start, so that a program started by another
  // thread at the same moment never inherits these pipes.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  program_image image;
  program_image_fill(&image, o);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    program_image_exec(image);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  for (int fd : {in[1], out[0], err[0]})
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  *in_fd = in[1];
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

run_result run_program(const run_options& o) {
  int in_fd, out_fd, err_fd;
  pid_t pid = spawn_program(o, &in_fd, &out_fd, &err_fd);

  run_result r;
  size_t sent = 0;
  if (o.input.empty()) { close(in_fd); in_fd = -1; }
  bool out_open = true, err_open = true;
  double deadline = now_seconds() + o.timeout_seconds;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (left_ms <= 0) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    if (poll(fds, n, std::min(left_ms, 1000)) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, o.input.data() + sent, o.input.size() - sent);
        if (w > 0) sent += w;
        if (w < 0 && errno != EAGAIN) sent = o.input.size();
        if (sent == o.input.size()) { close(in_fd); in_fd = -1; }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_fd;
      if (got > 0) {
        (is_out ? r.out : r.err).append(buf, got);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_fd);
  close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  return r;
}

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pako-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  path = buf.data();
}

temp_dir::~temp_dir() { remove_tree(path); }

std::string temp_dir::at(const std::string& name) const {
  return path + "/" + name;
}

std::string make_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

void write_file(const std::string& path, const std::string& bytes) {
  // Close-on-exec: a program another thread of the test starts at this
  // moment must not inherit a writer of the file (pako would see the file
  // open for writing, and keep it under /M).
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void walk_tree(const std::string& root, const std::string& rel,
               std::map<std::string, std::string>* files, std::map<std::string, int64_t>* times) {
  for (const std::string& n : list_dir(root + "/" + rel)) {
    const std::string path = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (files) (*files)[path + "/"] = "";
      if (times) (*times)[path + "/"] = st.st_mtim.tv_sec;
      walk_tree(root, path, files, times);
    } else if (S_ISREG(st.st_mode)) {
      if (files) (*files)[path] = read_file(root + "/" + path);
      if (times) (*times)[path] = st.st_mtim.tv_sec;
    }
  }
}

}  // namespace

std::map<std::string, std::string> read_tree(const std::string& root) {
  std::map<std::string, std::string> files;
  walk_tree(root, "", &files, nullptr);
  return files;
}

std::map<std::string, int64_t> tree_times(const std::string& root) {
  std::map<std::string, int64_t> times;
  walk_tree(root, "", nullptr, &times);
  return times;
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0755);
    for (auto& n : list_dir(path)) remove_tree(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace pako::test
