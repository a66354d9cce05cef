// Reading the switches and files of a run: PAKOCMD and the command line.
// Both fill the run's settings and file table on the main thread, before
// the writer thread exists.
#pragma once

#include <stdint.h>

#include "base/file_table.h"
#include "base/settings.h"
#include "run/run_state.h"

namespace pako::run {

// Sets the limits from PAKO_MAX_FILE_SIZE (a byte count with an optional
// K, M, G or T suffix) and PAKO_MAX_FILES (a count of files). Unset or empty,
// a limit keeps its default; any other value that is no positive number of
// that form ends the run through fatal, naming the variable.
void parse_limits(base::limits& limits);

// Applies the switches in PAKOCMD. May warn on the console, open the log, and
// end the run through fatal.
void parse_env_options(run_state& run);

// Ends the run with the usage line (status 1) when an argument among the
// files starts with "-" and names no file that exists (a value of /L or /H
// is none): PAKO's switches start with "/", and such an argument is an
// option of another convention that would otherwise be passed over as a
// file. Before anything is read or opened.
void refuse_unknown_options(const run_state& run, int argc, char** argv);

// Whether PAKOCMD names the switch `letter`, read as parse_env_options
// reads it, without acting on anything.
bool env_names_switch(char letter);

// Takes the switches and files from argv[1] .. argv[argc - 2], fills the
// table from index 0, prints and logs the totals line, and returns the number
// of entries. May end the run through fatal.
uint32_t load_file_info(run_state& run, int argc, char** argv);

// Applies a seconds value (the text after H, or the argument after /H) to
// harder_seconds; a value that is no number, or one outside 32 bits, leaves
// it as it is, without a message.
void apply_seconds(base::settings& settings, const char* text);

// Opens the log named in the settings (names resolve through the run's
// drives); the new log replaces any earlier one, which has received
// nothing. Returns 0, or the error number, with no log left open, when
// that fails.
int open_log(run_state& run);

}  // namespace pako::run
