// pako_operator: sits at the drive for an unattended run. It starts a
// program (pako), passes on everything it prints, and changes folder volumes
// when asked: the full volume directory is moved aside into a store as
// vol-01, vol-02, ... and a fresh empty directory takes its place.
//
//   pako_operator --drive DIR --store STOREDIR [--letter A] [--key KEYS]
//                 [--on-write-error KEY] [--timeout SECS] [--hold N]
//                 [--latency] [--quiet] -- PROGRAM ARGS...
//
// Prompt mode (/P): on "Insert new diskette in drive A:" and the "Hit <D>"
// line it changes the volume, then sends KEYS (default a newline).
// Automatic mode: on "Remove diskette in drive A" it moves DIR aside, and on
// "Insert new diskette in drive A" it makes the fresh DIR.
// On "<A>bort <R>etry <I>gnore" it sends the --on-write-error key; without
// one it closes the program's input, so the run ends instead of waiting.
// With --hold N the Nth volume change is never made: the program waits
// there (at the prompt, or watching the full volume) until it is ended from
// outside, so a test can signal it at a moment it knows the run has not
// passed.
// With --latency it says at the end, for the changes of automatic mode, how
// long the program took to print its next output after the volume went and
// after the fresh one appeared (to the operator's reading of it); it then
// waits ACT_DELAY_MS before each move, as a person would, so that the
// program is watching the drive when the change comes.
// When the program ends, DIR goes into the store too, so the store holds
// every volume in order. Exit status: the program's, 128 + signal when it
// was killed (also after --timeout, default 600 s), 125 for the operator's
// own failures.
//
// Volumes are moved with rename(2): STOREDIR must be on the same file
// system as DIR.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_OPERATOR = 125;
constexpr int ACT_DELAY_MS = 20;

struct operator_state {
  std::string drive;          // the volume directory
  std::string store;          // where full volumes go
  char letter = 'A';
  std::string key = "\n";     // answer to the diskette prompt
  std::string write_error_key;
  bool have_write_error_key = false;
  double timeout = 600;
  bool quiet = false;
  int hold = 0;               // the volume change left unmade, from 1; 0 none
  int changes = 0;            // volume changes asked for so far
  std::vector<std::string> command;

  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  std::string text;           // the program's output not yet matched
  bool awaiting_insert = false;
  int next_volume = 1;

  bool latency = false;
  double read_at = 0;         // when the output being matched was read
  double gone_at = 0;         // when the volume was moved out, 0 when not
  double made_at = 0;         // when the fresh volume was made, 0 when not
  std::vector<double> gone_ms, made_ms;
};

operator_state op;

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void note(const char* format, const std::string& a, const std::string& b = "") {
  if (op.quiet) return;
  fprintf(stderr, "pako_operator: ");
  fprintf(stderr, format, a.c_str(), b.c_str());
  fprintf(stderr, "\n");
}

// Also ends the program: left alone it could watch an empty drive for ever.
[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "pako_operator: %s\n", message.c_str());
  if (op.pid > 0) {
    kill(op.pid, SIGKILL);
    waitpid(op.pid, nullptr, 0);
  }
  exit(EXIT_OPERATOR);
}

[[noreturn]] void usage_error(const std::string& message) {
  fprintf(stderr,
          "pako_operator: %s\n"
          "usage: pako_operator --drive DIR --store STOREDIR [--letter A] "
          "[--key KEYS]\n"
          "                     [--on-write-error KEY] [--timeout SECS] "
          "[--hold N] [--latency] [--quiet] -- PROGRAM ARGS...\n",
          message.c_str());
  exit(EXIT_OPERATOR);
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w > 0) done += w;
    else if (w < 0 && errno == EINTR) continue;
    else return;  // reader gone: nothing more to say to it
  }
}

bool is_dir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves the volume in the drive into the store under the next free number.
void store_volume() {
  if (!is_dir(op.drive)) return;  // the drive is empty already
  std::string name;
  for (;; op.next_volume++) {
    char buf[32];
    snprintf(buf, sizeof buf, "/vol-%02d", op.next_volume);
    name = op.store + buf;
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) break;  // never over an earlier volume
  }
  if (rename(op.drive.c_str(), name.c_str()) != 0)
    fail("cannot move " + op.drive + " to " + name + ": " + strerror(errno));
  op.next_volume++;
  note("full volume moved to %s", name);
}

void insert_volume() {
  if (mkdir(op.drive.c_str(), 0755) != 0 && errno != EEXIST)
    fail("cannot make " + op.drive + ": " + strerror(errno));
  note("fresh volume in %s", op.drive);
}

void send(const std::string& bytes) {
  if (op.in_fd >= 0) write_all(op.in_fd, bytes);
}

// Acts on every complete prompt in the output seen so far, in order.
void react() {
  const std::string prompt = std::string("Insert new diskette in drive ") + op.letter + ":\n";
  const std::string hit = "Hit <D> for ";
  const std::string remove = std::string("Remove diskette in drive ") + op.letter + "\n";
  const std::string insert = std::string("Insert new diskette in drive ") + op.letter + "\n";
  const std::string write_error = "<A>bort <R>etry <I>gnore\n";
  for (;;) {
    size_t at[4] = {op.text.find(prompt), op.text.find(remove),
                    op.text.find(insert), op.text.find(write_error)};
    int first = -1;
    for (int i = 0; i < 4; i++)
      if (at[i] != std::string::npos && (first < 0 || at[i] < at[first])) first = i;
    if (first < 0) break;
    size_t end;
    if (first == 0) {
      // Act only once the whole second line is there.
      size_t line = at[0] + prompt.size();
      if (op.text.size() < line + hit.size()) return;
      if (op.text.compare(line, hit.size(), hit) != 0) {
        end = line;  // not the prompt after all
      } else {
        size_t nl = op.text.find('\n', line);
        if (nl == std::string::npos) return;
        end = nl + 1;
        if (++op.changes != op.hold) {
          store_volume();
          insert_volume();
          send(op.key);
        }
      }
    } else if (first == 1) {
      end = at[1] + remove.size();
      if (++op.changes != op.hold) {
        if (op.latency) usleep(ACT_DELAY_MS * 1000);
        store_volume();
        op.gone_at = now_seconds();
        op.awaiting_insert = true;
      }
    } else if (first == 2) {
      end = at[2] + insert.size();
      if (op.gone_at > 0) op.gone_ms.push_back((op.read_at - op.gone_at) * 1000);
      op.gone_at = 0;
      if (op.awaiting_insert) {
        if (op.latency) usleep(ACT_DELAY_MS * 1000);
        insert_volume();
        op.made_at = now_seconds();
      }
      op.awaiting_insert = false;
    } else {
      end = at[3] + write_error.size();
      if (op.have_write_error_key) {
        send(op.write_error_key);
      } else if (op.in_fd >= 0) {
        note("write error and no --on-write-error key: closing its input%s", "");
        close(op.in_fd);
        op.in_fd = -1;
      }
    }
    op.text.erase(0, end);
  }
  // Keep only a tail that may still begin a prompt.
  size_t keep = 256;
  if (op.text.size() > keep) op.text.erase(0, op.text.size() - keep);
}

void parse_args(int argc, char** argv) {
  int i = 1;
  auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) usage_error(std::string(name) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") { i++; break; }
    if (a == "--drive") op.drive = value("--drive");
    else if (a == "--store") op.store = value("--store");
    else if (a == "--letter") {
      std::string v = value("--letter");
      if (v.size() != 1 || !isalpha(static_cast<unsigned char>(v[0])))
        usage_error("--letter takes one letter");
      op.letter = static_cast<char>(toupper(static_cast<unsigned char>(v[0])));
    } else if (a == "--key") op.key = value("--key");
    else if (a == "--on-write-error") {
      op.write_error_key = value("--on-write-error");
      op.have_write_error_key = true;
    } else if (a == "--timeout") {
      std::string v = value("--timeout");
      char* end = nullptr;
      op.timeout = strtod(v.c_str(), &end);
      if (*end || !(op.timeout > 0)) usage_error("--timeout takes seconds");
    } else if (a == "--hold") {
      std::string v = value("--hold");
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (*end || n < 1 || n > 1000000) usage_error("--hold takes a change's number, from 1");
      op.hold = static_cast<int>(n);
    } else if (a == "--latency") op.latency = true;
    else if (a == "--quiet") op.quiet = true;
    else usage_error("unknown option " + a);
  }
  for (; i < argc; i++) op.command.push_back(argv[i]);
  if (op.drive.empty() || op.store.empty()) usage_error("--drive and --store are required");
  if (op.command.empty()) usage_error("no program to run");
  while (op.drive.size() > 1 && op.drive.back() == '/') op.drive.pop_back();
}

// rename(2) cannot cross file systems: say so before anything runs.
void check_store() {
  if (mkdir(op.store.c_str(), 0755) != 0 && errno != EEXIST)
    fail("cannot make " + op.store + ": " + strerror(errno));
  std::string parent = op.drive;
  size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  struct stat a, b;
  if (stat(op.store.c_str(), &a) != 0) fail("cannot read " + op.store);
  if (stat(parent.c_str(), &b) != 0) fail("cannot read " + parent);
  if (a.st_dev != b.st_dev)
    fail(op.store + " and " + op.drive + " are on different file systems");
}

void start_program() {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) fail("pipe");
  op.pid = fork();
  if (op.pid < 0) fail("fork");
  if (op.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    std::vector<char*> argv;
    for (auto& a : op.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "pako_operator: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  op.in_fd = in[1];
  op.out_fd = out[0];
  fcntl(op.in_fd, F_SETFD, FD_CLOEXEC);
  fcntl(op.out_fd, F_SETFD, FD_CLOEXEC);
}

// Median, 90th percentile, mean and largest of the times, in milliseconds.
void report_latency(const char* what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  fprintf(stderr, "pako_operator: %zu changes, volume %s to next output: median %.1f ms, "
          "90%% %.1f ms, mean %.1f ms, max %.1f ms, %.2f s in all\n", ms.size(), what,
          ms[ms.size() / 2], ms[ms.size() * 9 / 10], sum / ms.size(), ms.back(), sum / 1000);
}

int wait_program(double deadline) {
  int status = 0;
  bool killed = false;
  for (;;) {
    pid_t w = waitpid(op.pid, &status, WNOHANG);
    if (w == op.pid) break;
    if (w < 0 && errno != EINTR) return EXIT_OPERATOR;
    if (!killed && now_seconds() > deadline) {
      fprintf(stderr, "pako_operator: timed out, killing %s\n", op.command[0].c_str());
      kill(op.pid, SIGKILL);
      killed = true;
    }
    usleep(10000);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return EXIT_OPERATOR;
}

}  // namespace

int main(int argc, char** argv) {
  parse_args(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  check_store();
  start_program();

  double deadline = now_seconds() + op.timeout;
  while (op.out_fd >= 0) {
    int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (left_ms <= 0) {
      fprintf(stderr, "pako_operator: timed out after %g s, killing %s\n", op.timeout,
              op.command[0].c_str());
      kill(op.pid, SIGKILL);
      break;
    }
    pollfd p{op.out_fd, POLLIN, 0};
    int n = poll(&p, 1, left_ms < 1000 ? left_ms : 1000);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = read(op.out_fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    op.read_at = now_seconds();
    if (op.made_at > 0) op.made_ms.push_back((op.read_at - op.made_at) * 1000);
    op.made_at = 0;
    write_all(1, std::string(buf, got));
    op.text.append(buf, got);
    react();
  }
  if (op.out_fd >= 0) close(op.out_fd);
  if (op.in_fd >= 0) close(op.in_fd);
  int status = wait_program(deadline + 5);
  store_volume();
  if (op.latency) {
    report_latency("gone", op.gone_ms);
    report_latency("appeared", op.made_ms);
  }
  return status;
}
