// A program running under a test's control: the test reads what it prints as
// it prints it and answers (keys, changes to the volumes) the way a person
// at the console would. Standard input and output are pipes, not a terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace pako::test {

struct session {
  pid_t pid = -1;
  int in_fd = -1;       // the program's standard input
  int out_fd = -1;      // its standard output
  int err_fd = -1;      // its standard error
  std::string out;      // everything it has printed so far
  size_t seen = 0;      // out[0, seen) has been matched by expect
  std::string err;
  int status = -1;      // after finish: exit status, or 128 + signal
};

// Starts a program as run_program would (options.input is written at once;
// standard input stays open for send).
void session_start(session* s, const run_options& options);
// Waits until `text` appears in the output after what earlier expects
// matched; moves past it. False on timeout or when the program ends first.
bool session_expect(session* s, const std::string& text, double seconds = 90);
// Waits for whichever of `texts` appears first after what earlier expects
// matched; moves past it and returns its index. -1 on timeout or when the
// program ends first.
int session_expect_any(session* s, const std::vector<std::string>& texts, double seconds = 90);
// Writes bytes to the program's standard input.
void session_send(session* s, const std::string& bytes);
// Closes standard input (the program then sees the end of input).
void session_close_input(session* s);
// Closes input, reads the rest, waits (killing after `seconds`), returns the
// status; s->out holds all output.
int session_finish(session* s, double seconds = 60);

// A session that cannot outlive its test: a failed assertion would leave
// pako watching the drive for ever.
struct running {
  session s;
  ~running();
};

}  // namespace pako::test
