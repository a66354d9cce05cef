// A run killed (SIGKILL) or ended by a signal (SIGTERM, SIGINT, SIGHUP) at
// any moment loses nothing. Under /M every source is afterwards either
// still whole where it was or whole on some volume, no file stands half
// written under its name, and no copy's temporary is left once a run has
// measured that volume again (a catchable signal leaves none at all), and
// a catchable signal leaves "Interrupted by SIGNAME" and a true account in
// the log; under /W nothing outside the volume in the drive has changed,
// however the volume's junk (symbolic links out of it included) was laid
// out.
//
// PAKO_KILL_RUNS sets the number of runs of each, for a long version of the
// test that reports its figures.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

constexpr uint32_t MAX_FILE_SIZE = 3500000;
// Runs take a fraction of a second, so many moments cost little; they go
// THREADS at a time. Where a run is slow (a sanitizer build, the watch's
// sleeps between looks at the drive) the count is cut to fit a budget, but
// never below its floor.
struct run_count {
  int min_runs;
  int max_runs;
  double budget_seconds;
};
// /M runs change volumes by watching the drive, which sleeps between looks:
// each takes about a second, so fewer of them.
constexpr run_count MOVE_RUNS = {24, 60, 6};
constexpr run_count WIPE_RUNS = {50, 150, 20};
constexpr int THREADS = 4;

int runs_for(double took, const run_count& c) {
  if (const char* asked = getenv("PAKO_KILL_RUNS"); asked && atoi(asked) > 0) return atoi(asked);
  return std::clamp(static_cast<int>(c.budget_seconds * THREADS / took), c.min_runs, c.max_runs);
}

bool is_temporary(const std::string& name) { return name.rfind(".pako-", 0) == 0; }

// A run's course is cut into stretches at its volume changes: before the
// first, between each two, after the last, timed on an unkilled run. A kill
// moment is a stretch and an offset into it drawn from [0, SPREAD * its
// length), so some land after the end too. The run is held at the change
// that ends its stretch (left unanswered), so a moment before the last
// stretch always finds it running, however fast or slow the machine is now.
constexpr double SPREAD = 1.1;
const char kNever[] = "\x01never printed\x01";

struct moment {
  int stretch;
  double offset;
};

moment draw_moment(const std::vector<double>& stretches, std::mt19937& rng) {
  int k = std::uniform_int_distribution<int>(0, static_cast<int>(stretches.size()) - 1)(rng);
  return {k, std::uniform_real_distribution<double>(0, SPREAD * stretches[k])(rng)};
}

double total(const std::vector<double>& stretches) {
  double sum = 0;
  for (double d : stretches) sum += d;
  return sum;
}


// Runs body(0..runs) on THREADS threads; each returns "" or what went
// wrong. The failures are reported here, on the test's own thread.
void in_parallel(int runs, const std::function<std::string(int)>& body) {
  std::atomic<int> next{0};
  std::mutex failed_mutex;
  std::vector<std::string> failed;
  std::vector<std::thread> pool;
  for (int t = 0; t < THREADS; t++) {
    pool.emplace_back([&] {
      for (int run; (run = next++) < runs;) {
        std::string why = body(run);
        std::lock_guard<std::mutex> hold(failed_mutex);
        if (!why.empty()) failed.push_back(why);
      }
    });
  }
  for (auto& t : pool) t.join();
  for (auto& why : failed) ADD_FAILURE() << why;
}

std::string lines(const std::vector<std::string>& names) {
  std::string text;
  for (auto& n : names) text += " " + n;
  return text;
}

// Children of a process, from /proc (the operator has exactly one: pako).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> kids;
  DIR* d = opendir("/proc");
  if (!d) return kids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    size_t paren = stat.rfind(')');  // the command name may hold anything
    if (paren == std::string::npos) continue;
    char state;
    long ppid;
    if (sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      kids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return kids;
}

// Until `parent` has a child: pako's pid under the operator.
std::vector<pid_t> wait_children(pid_t parent) {
  std::vector<pid_t> kids;
  for (double end = now_seconds() + 30; kids.empty() && now_seconds() < end;) {
    kids = children_of(parent);
    if (kids.empty()) usleep(100);
  }
  return kids;
}

// Waits, reading the output so the program never blocks on a full pipe,
// until `seconds` have passed or it has ended.
void let_run(session* s, double seconds) {
  if (seconds > 0) session_expect(s, kNever, seconds);
}

// Volumes a run has left: the store's vol-NN in order, then the drive.
std::vector<std::string> volumes_of(const std::string& store, const std::string& drive) {
  std::vector<std::string> vols;
  if (file_exists(store))
    for (auto& n : list_dir(store)) vols.push_back(store + "/" + n);
  if (file_exists(drive)) vols.push_back(drive);
  return vols;
}

// ---- /M -------------------------------------------------------------------

struct source_file {
  std::string name;
  std::string bytes;
};

// A few dozen files from 1 KB to the largest admissible size, spread evenly
// on a log scale, so most are small and a few span dozens of chunks.
const std::vector<source_file>& move_set() {
  static std::vector<source_file> set = [] {
    std::vector<source_file> files;
    const int n = 30;
    for (int i = 0; i < n; i++) {
      double t = static_cast<double>(i) / (n - 1);
      size_t size = static_cast<size_t>(1024 * std::pow(MAX_FILE_SIZE / 1024.0, t));
      if (i == n - 1) size = MAX_FILE_SIZE;
      char name[32];
      snprintf(name, sizeof name, "f%02d.dat", i);
      files.push_back({name, make_bytes(size, 1000 + i)});
    }
    return files;
  }();
  return set;
}

struct move_run {
  temp_dir dir;
  std::string src = dir.at("src");
  std::string drive = dir.at("drive");
  std::string store = dir.at("store");
  std::string log = dir.at("run.log");
  bool prompt;

  explicit move_run(bool prompt_mode) : prompt(prompt_mode) {
    make_dir(src);
    make_dir(drive);
    for (auto& f : move_set()) write_file(src + "/" + f.name, f.bytes);
    write_file(dir.at("tiny.txt"), "t");
  }

  // hold: the volume change the operator leaves unmade, from 1; 0 none.
  run_options options(int hold = 0) const {
    run_options o;
    o.program = "pako_operator";
    o.args = {"--quiet", "--timeout", "60", "--drive", drive, "--store", store};
    if (hold > 0) o.args.insert(o.args.end(), {"--hold", std::to_string(hold)});
    o.args.insert(o.args.end(), {"--", bin_path("pako"), "/M", "/L", log});
    if (prompt) o.args.push_back("/P");
    for (auto& f : move_set()) o.args.push_back(src + "/" + f.name);
    o.args.push_back("A:");
    // Large enough for the largest file, small enough for several volumes.
    o.env = {{"PAKO_DRIVE_A", drive}, {"PAKO_DRIVE_A_SIZE", "3600K"}};
    return o;
  }

  // Files that stand under their name on a volume but not whole, and the
  // temporaries found; *checked counts the files looked at.
  std::vector<std::string> partial(std::vector<std::string>* temps, int* checked) const {
    std::vector<std::string> bad;
    for (auto& v : volumes_of(store, drive)) {
      for (auto& n : list_dir(v)) {
        if (is_temporary(n)) {
          temps->push_back(v + "/" + n);
          continue;
        }
        ++*checked;
        auto f = std::find_if(move_set().begin(), move_set().end(),
                              [&](const source_file& m) { return m.name == n; });
        if (f == move_set().end() || read_file(v + "/" + n) != f->bytes)
          bad.push_back(v + "/" + n);
      }
    }
    return bad;
  }

  // The next run on each volume that holds a temporary: it measures the
  // volume (and may ask for another, which nobody answers). Returns what
  // each printed, for a failure's message.
  std::string measure_again(const std::vector<std::string>& temps) const {
    std::string told;
    std::vector<std::string> done;
    for (auto& t : temps) {
      std::string vol = t.substr(0, t.rfind('/'));
      if (std::find(done.begin(), done.end(), vol) != done.end()) continue;
      done.push_back(vol);
      run_options o;
      o.args = {"/P", src + "/../tiny.txt", "A:"};
      o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", "3600K"}};
      run_result r = run_program(o);
      told += "next run on " + vol + ": status " + std::to_string(r.status) + "\n" + r.out + r.err;
    }
    return told;
  }

  // Files whose copy stands whole on a volume, and files moved (whole
  // there, their source gone).
  int whole(int* moved) const {
    std::vector<std::string> vols = volumes_of(store, drive);
    int on = 0;
    *moved = 0;
    for (auto& f : move_set()) {
      bool copied = std::any_of(vols.begin(), vols.end(), [&](const std::string& v) {
        return read_file(v + "/" + f.name) == f.bytes;
      });
      on += copied;
      *moved += copied && !file_exists(src + "/" + f.name);
    }
    return on;
  }

  // What a run ended by `sig` left in its log: why, if it is not
  // "Interrupted by SIGNAME" and an account (after it, or just before it
  // when the signal came as the run was ending) that counts at least every
  // file moved and at most every file whole on a volume.
  std::string interrupted_account(int sig) const {
    const std::string text = read_file(log);
    const std::string said = std::string("Interrupted by SIG") + sigabbrev_np(sig) + "\n";
    if (text.find(said) == std::string::npos) return "no \"" + said + "\" in the log";
    size_t copied = text.rfind("\nCopied "), nothing = text.rfind("\nNothing copied.\n");
    if (copied == std::string::npos && nothing == std::string::npos)
      return "no account in the log:\n" + text;
    int counted = copied != std::string::npos && (nothing == std::string::npos || copied > nothing)
                      ? atoi(text.c_str() + copied + 8)
                      : 0;
    int moved = 0;
    int on = whole(&moved);
    if (counted < moved || counted > on)
      return "the account counts " + std::to_string(counted) + " files copied; " +
             std::to_string(moved) + " moved, " + std::to_string(on) + " on the volumes";
    return "";
  }

  // Files that are neither whole at their source nor whole on any volume.
  std::vector<std::string> lost() const {
    std::vector<std::string> vols = volumes_of(store, drive);
    std::vector<std::string> missing;
    for (auto& f : move_set()) {
      std::string at = src + "/" + f.name;
      if (file_exists(at) && read_file(at) == f.bytes) continue;
      bool copied = std::any_of(vols.begin(), vols.end(), [&](const std::string& v) {
        return read_file(v + "/" + f.name) == f.bytes;
      });
      if (!copied) missing.push_back(f.name);
    }
    return missing;
  }
};

// Where a volume change begins in the output, by mode.
const char* change_mark(bool prompt) {
  return prompt ? "or any other key to continue" : "Remove diskette in drive A\n";
}

// An unkilled run moves the whole set; its stretches spread the kills.
std::vector<double> clean_move_run(bool prompt) {
  move_run r(prompt);
  session s;
  std::vector<double> stretches;
  double last = now_seconds();
  session_start(&s, r.options());
  while (session_expect(&s, change_mark(prompt), 90)) {
    stretches.push_back(now_seconds() - last);
    last = now_seconds();
  }
  int status = session_finish(&s, 90);
  stretches.push_back(now_seconds() - last);
  EXPECT_EQ(status, 0) << s.out << s.err;
  EXPECT_EQ(list_dir(r.src), std::vector<std::string>{}) << "sources left after /M";
  EXPECT_EQ(r.lost(), std::vector<std::string>{});
  EXPECT_GE(list_dir(r.store).size(), 3u) << "the set should span several volumes";
  EXPECT_EQ(stretches.size(), list_dir(r.store).size());
  return stretches;
}

TEST(Kill, MoveSignalledAnywhereLosesNoFileAndLeavesNoHalfCopy) {
  const std::vector<double> course[2] = {clean_move_run(false), clean_move_run(true)};
  if (HasFailure()) return;
  std::mt19937 rng(20240517);
  const int runs = runs_for(std::max(total(course[0]), total(course[1])), MOVE_RUNS);
  const int SIGNALS[] = {SIGKILL, SIGTERM, SIGINT, SIGHUP};
  std::vector<moment> moments;
  std::vector<int> signals;
  for (int run = 0; run < runs; run++) {
    moments.push_back(draw_moment(course[run % 2], rng));
    signals.push_back(SIGNALS[std::uniform_int_distribution<int>(0, 3)(rng)]);
  }
  std::atomic<int> signalled{0}, in_time{0}, checked{0}, partials{0}, left_over{0};
  std::atomic<int> by_signal[4] = {};
  in_parallel(runs, [&](int run) -> std::string {
    bool prompt = run % 2 == 1;
    const moment at = moments[run];
    const bool held = at.stretch + 1 < static_cast<int>(course[prompt].size());
    int sig = signals[run];
    move_run r(prompt);
    session s;
    session_start(&s, r.options(held ? at.stretch + 1 : 0));
    double begun = now_seconds();
    // pako's pid first, so the search does not delay the signal.
    std::vector<pid_t> kids = wait_children(s.pid);
    for (int i = 0; i < at.stretch; i++) {
      if (!session_expect(&s, change_mark(prompt), 60)) break;
      begun = now_seconds();
    }
    let_run(&s, begun + at.offset - now_seconds());
    bool sent = false;
    for (pid_t pako : kids) sent = kill(pako, sig) == 0 || sent;
    int status = session_finish(&s, 30);
    if (sent) {
      signalled++;
      for (int i = 0; i < 4; i++) by_signal[i] += SIGNALS[i] == sig;
    }
    if (status == 128 + sig) in_time++;
    std::vector<std::string> temps;
    int files = 0;
    std::vector<std::string> bad = r.partial(&temps, &files);
    checked += files;
    partials += static_cast<int>(bad.size());
    left_over += static_cast<int>(temps.size());
    std::vector<std::string> why;
    if (!bad.empty()) why.push_back("half-written:" + lines(bad));
    // The handler takes the temporary with it; only SIGKILL leaves one.
    if (!temps.empty() && sig != SIGKILL) why.push_back("temporary left:" + lines(temps));
    std::string next_runs = r.measure_again(temps);
    std::vector<std::string> still;
    r.partial(&still, &files);
    if (!still.empty())
      why.push_back("temporary kept by the next run:" + lines(still) + "\n" + next_runs);
    std::vector<std::string> lost = r.lost();
    if (!lost.empty()) why.push_back("lost:" + lines(lost));
    if (status != 0 && status != 128 + sig) why.push_back("status " + std::to_string(status));
    if (held && status != 128 + sig)
      why.push_back("held before its end, yet not ended by it: status " + std::to_string(status));
    // Said in the log once it is open (with its totals line). (The console
    // is the operator's, which the signal may end first.)
    if (status == 128 + sig && sig != SIGKILL &&
        read_file(r.log).find(" files.\n") != std::string::npos) {
      std::string told = r.interrupted_account(sig);
      if (!told.empty()) why.push_back("log: " + told);
    }
    if (why.empty()) return "";
    std::string text = "run " + std::to_string(run) + (prompt ? " (/P)" : "") + " signal " +
                       std::to_string(sig) + " at " + std::to_string(at.offset) +
                       " s into stretch " + std::to_string(at.stretch) + " of " +
                       std::to_string(course[prompt].size()) + ":";
    for (auto& w : why) text += " " + w;
    return text + "\n" + s.err + s.out;
  });
  printf("%d runs, %d signalled (KILL %d, TERM %d, INT %d, HUP %d), %d ended by it; "
         "%d files on the volumes checked, %d partial; %d temporaries after SIGKILL, "
         "none after the next run\n",
         runs, signalled.load(), by_signal[0].load(), by_signal[1].load(), by_signal[2].load(),
         by_signal[3].load(), in_time.load(), checked.load(), partials.load(),
         left_over.load());
  // Every moment before the last stretch ends its run (checked above); a
  // test that seldom ended a run would prove little.
  EXPECT_GE(in_time.load(), runs / 4);
}

// ---- /W -------------------------------------------------------------------

// Everything about a tree that a stray deletion or write would change:
// type, mode, size, bytes and link targets, by path; links are not followed.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> shot;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      shot[rel] = "gone";
      continue;
    }
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      what += "-> " + std::string(target, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      for (auto& n : list_dir(path)) todo.push_back(rel.empty() ? n : rel + "/" + n);
    } else {
      // A digest keeps a failure's message short.
      what += std::to_string(st.st_size) + " " +
              std::to_string(std::hash<std::string>()(read_file(path)));
    }
    shot[rel] = what;
  }
  return shot;
}

// What a volume holds when it goes into the drive: files, a read-only one,
// nested directories, and links that lead out of the volume, one of them to
// the directory above it, which holds everything else of the run.
void lay_junk(const std::string& vol, const std::string& outside) {
  make_dir(vol);
  write_file(vol + "/junk.txt", make_bytes(5000, 7));
  write_file(vol + "/ro.txt", "read only");
  chmod((vol + "/ro.txt").c_str(), 0444);
  make_dir(vol + "/sub");
  make_dir(vol + "/sub/deeper");
  write_file(vol + "/sub/deeper/j.bin", make_bytes(20000, 8));
  // Enough entries that a wipe takes a share of the run worth hitting.
  for (int i = 0; i < 40; i++)
    write_file(vol + (i % 2 ? "/sub/" : "/sub/deeper/") + "n" + std::to_string(i), "x");
  EXPECT_EQ(symlink(outside.c_str(), (vol + "/sub/deeper/out").c_str()), 0);
  EXPECT_EQ(symlink(outside.c_str(), (vol + "/out").c_str()), 0);
  EXPECT_EQ(symlink((outside + "/keep.txt").c_str(), (vol + "/sub/file-out").c_str()), 0);
  EXPECT_EQ(symlink("..", (vol + "/up").c_str()), 0);
}

struct wipe_run {
  temp_dir dir;
  std::string outside = dir.at("outside");
  std::string src = dir.at("src");
  std::string drive = dir.at("drive");
  std::vector<std::string> moved;  // volumes taken out, in order
  std::map<std::string, std::string> before;  // the run's tree, drive aside

  wipe_run() {
    make_dir(outside);
    write_file(outside + "/keep.txt", "keep me");
    make_dir(outside + "/inner");
    write_file(outside + "/inner/deep.bin", make_bytes(3000, 9));
    write_file(outside + "/inner/ro.bin", "ro");
    chmod((outside + "/inner/ro.bin").c_str(), 0444);
    make_dir(src);
    for (int i = 0; i < 12; i++)
      write_file(src + "/s" + std::to_string(i) + ".dat", make_bytes(30000 + 40000 * i, 50 + i));
    lay_junk(drive, outside);
    before = outside_tree();
  }

  run_options options() const {
    run_options o;
    o.args = {"/W", "/P"};
    for (auto& n : list_dir(src)) o.args.push_back(src + "/" + n);
    o.args.push_back("A:");
    o.env = {{"PAKO_DRIVE_A", drive}, {"PAKO_DRIVE_A_SIZE", "1440K"}};
    return o;
  }

  // The run's whole tree but the drive; volumes moved aside are kept as
  // they were when they left the drive.
  std::map<std::string, std::string> outside_tree() const {
    std::map<std::string, std::string> shot = snapshot(dir.path);
    for (auto it = shot.begin(); it != shot.end();) {
      bool on_drive = it->first == "drive" || it->first.rfind("drive/", 0) == 0;
      it = on_drive ? shot.erase(it) : std::next(it);
    }
    return shot;
  }

  // At a prompt: the full volume goes aside, a fresh one with junk comes.
  void change_volume() {
    std::string name = dir.at("vol-" + std::to_string(moved.size() + 1));
    rename(drive.c_str(), name.c_str());
    moved.push_back(name);
    lay_junk(drive, outside);
    before = outside_tree();
  }
};

const char kHit[] = "or any other key to continue\n";

// Plays the person at the drive for the next prompt: false when the run
// ended (or `seconds` passed) first.
bool answer(wipe_run* w, session* s, double seconds) {
  if (!session_expect(s, kHit, seconds)) return false;
  w->change_volume();
  session_send(s, "\n");
  return true;
}

TEST(Kill, WipeKilledAnywhereTouchesNothingOutsideTheVolume) {
  std::vector<double> course;  // the stretches between prompts
  {
    wipe_run w;
    session s;
    double last = now_seconds();
    session_start(&s, w.options());
    while (answer(&w, &s, 60)) {
      course.push_back(now_seconds() - last);
      last = now_seconds();
    }
    ASSERT_EQ(session_finish(&s, 30), 0) << s.out << s.err;
    course.push_back(now_seconds() - last);
    ASSERT_GE(w.moved.size(), 2u) << "the set should span several volumes";
    // Each volume was wiped before anything was copied onto it.
    for (auto& v : w.moved) {
      for (auto& n : list_dir(v)) EXPECT_EQ(n.rfind("s", 0), 0u) << v << "/" << n;
    }
    EXPECT_EQ(w.outside_tree(), w.before);
  }
  std::mt19937 rng(77031);
  const int runs = runs_for(total(course), WIPE_RUNS);
  std::vector<moment> moments;
  for (int run = 0; run < runs; run++) moments.push_back(draw_moment(course, rng));
  std::atomic<int> killed{0};
  in_parallel(runs, [&](int run) -> std::string {
    const moment at = moments[run];
    // The prompt that ends the stretch is left unanswered.
    const bool held = at.stretch + 1 < static_cast<int>(course.size());
    wipe_run w;
    session s;
    session_start(&s, w.options());
    double begun = now_seconds();
    for (int i = 0; i < at.stretch && answer(&w, &s, 60); i++) begun = now_seconds();
    let_run(&s, begun + at.offset - now_seconds());
    kill(s.pid, SIGKILL);
    int status = session_finish(&s, 30);
    bool ended_by_it = status == 128 + SIGKILL;
    killed += ended_by_it;
    std::map<std::string, std::string> after = w.outside_tree();
    std::string where = "run " + std::to_string(run) + " killed " + std::to_string(at.offset) +
                        " s into stretch " + std::to_string(at.stretch) + " of " +
                        std::to_string(course.size());
    if (held && !ended_by_it)
      return where + ": held before its end, yet not ended by it: status " +
             std::to_string(status) + "\n" + s.out + s.err;
    if (after == w.before) return "";
    std::vector<std::string> changed;
    for (auto& [path, what] : w.before)
      if (after.count(path) == 0 || after[path] != what) changed.push_back(path);
    for (auto& [path, what] : after)
      if (w.before.count(path) == 0) changed.push_back(path + " (new)");
    return where + " changed:" + lines(changed) + "\n" + s.out;
  });
  EXPECT_GE(killed.load(), runs / 4);
}

}  // namespace
}  // namespace pako::test
