// Running the built programs from a test: arguments, environment, standard
// input in; status, standard output and standard error out. Plus temporary
// folders and file contents.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pako::test {

struct run_options {
  std::vector<std::string> args;  // without the program name
  // Added to a clean environment that keeps only PATH and HOME.
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;        // standard input; closed after it
  std::string cwd;          // working directory; empty: the test's own
  std::string program = "pako";  // a program in the build directory
  double timeout_seconds = 120;  // killed (SIGKILL) after this
  // The program's limit of open descriptors (RLIMIT_NOFILE, set in the
  // child before it starts); 0: as this process has it.
  unsigned open_files = 0;
};

struct run_result {
  int status = -1;     // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;     // standard output
  std::string err;     // standard error
};

run_result run_program(const run_options& options);

// Starts a program as run_program does and hands back its ends of the
// pipes (standard input, output, error), all non-blocking; the caller reads,
// writes, closes and waits.
pid_t spawn_program(const run_options& options, int* in_fd, int* out_fd,
                    int* err_fd);

// The environment run_program gives a program, as NAME=VALUE texts.
std::vector<std::string> program_env(const run_options& options);

// What a forked child needs to become the program, made before the fork so
// that the child allocates nothing. Filled in place (it points into itself):
// neither copied nor moved once filled.
struct program_image {
  std::string program;
  std::string cwd;
  unsigned open_files = 0;
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
};
void program_image_fill(program_image* image, const run_options& options);
// In the forked child: enters the working directory and executes the
// program; exits with 126 or 127 when it cannot.
[[noreturn]] void program_image_exec(const program_image& image);

// A run of pako on drive A: as a folder volume of `size` at `volume`.
run_options pako_run(std::vector<std::string> args, const std::string& volume,
                     const std::string& size);
// The run made under pako_faulty, with these fault rules (PAKO_FAULTS).
void with_faults(run_options* o, const std::string& rules);

// The user other users' tests act as (nobody), and whether this test can
// act as another user (it runs as root, with setpriv).
constexpr unsigned OTHER_UID = 65534;
bool can_act_as_other();
// The run made as the user `uid` (setpriv, root only): the program copied
// into `dir` (made 0755: every user may enter it), where that user can
// run it whatever the build directory's place.
struct temp_dir;
void as_user(run_options* o, unsigned uid, const temp_dir& dir);

// Seconds on the monotonic clock.
double now_seconds();


// Full path of a program built into the build directory.
std::string bin_path(const std::string& name);

// A fresh directory, removed with everything in it when it goes.
struct temp_dir {
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string path;
  // path + "/" + name.
  std::string at(const std::string& name) const;
};

// Deterministic contents: n bytes drawn from a seed.
std::string make_bytes(size_t n, uint32_t seed);
void write_file(const std::string& path, const std::string& bytes);
// Contents of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void make_dir(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// Removes a tree (never following symbolic links).
void remove_tree(const std::string& path);
// What a tree below `root` holds: each file's path (parts joined by "/") ->
// its contents, each directory's path with "/" at its end -> "" (symbolic
// links and other entries are not looked at).
std::map<std::string, std::string> read_tree(const std::string& root);
// The modification times (whole seconds) of the same paths.
std::map<std::string, int64_t> tree_times(const std::string& root);

}  // namespace pako::test
