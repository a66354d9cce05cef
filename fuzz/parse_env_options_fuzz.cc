// PAKOCMD from the fuzzer: up to 300 bytes, ended by the first NUL as an
// environment value would be. Each run is compared with a model written
// straight from the rules of the environment value: flags, seconds, log
// name, which logs were opened, every console line and the exit.
#include <stddef.h>
#include <stdint.h>

#include "base/log.h"
#include "fuzz_support.h"
#include "run/options.h"
#include "run/run_state.h"

namespace pako::fuzz {
namespace {

constexpr size_t INPUT_LIMIT = 300;

struct outcome {
  bool prompt = false, move = false, wipe = false, harder = false, list = false,
       verify = false, folders = false;
  long long seconds = 15;
  std::string log_name;
  std::vector<std::string> opens;  // every log opened, in order
  std::string out;
  int status = -1;  // -1: returned
};

// The last index passed over as the value of the switch at i.
size_t pass_over(const std::string& t, size_t i) {
  if (i + 1 >= t.size()) return t.size();
  size_t k = i + 2;
  while (k < t.size() && !white(t[k])) k++;
  return k;
}

outcome model(const std::string& t) {
  outcome o;
  if (t.size() > 255) {
    o.out = "PAKOCMD is longer than 255 characters\n";
    o.status = 2;
    return o;
  }
  for (size_t i = 0; i < t.size(); i++) {
    unsigned char c = t[i];
    if (c == 'P') {
      o.prompt = true;
    } else if (c == 'M') {
      o.move = true;
    } else if (c == 'W') {
      o.wipe = true;
    } else if (c == 'N') {
      o.list = true;
    } else if (c == 'V') {
      o.verify = true;
    } else if (c == 'S') {
      o.folders = true;
    } else if (c == 'H') {
      o.harder = true;
      long long v;
      bool range;
      if (read_int(t.c_str() + i + 1, &v, &range)) {
        if (!range) o.seconds = v;  // out of range: refused, no message
      }
      i = pass_over(t, i);
    } else if (c == 'L') {
      size_t b = i + 1;
      while (b < t.size() && white(t[b])) b++;
      size_t e = b;
      while (e < t.size() && !white(t[e])) e++;
      if (e > b) o.log_name = t.substr(b, e - b);
      i = pass_over(t, i);
      if (log_can_open(o.log_name)) {
        o.opens.push_back(o.log_name);
      } else {
        // The message, then the name and the reason; no name at all is
        // said so.
        const std::string shown = model_shown(o.log_name);  // control characters show as '?'
        o.out += "Log file cannot be opened\n";
        o.out += o.log_name.empty() ? "L names no log file\n"
                                    : "Log file " + shown + ": " + log_open_reason(o.log_name) +
                                          "\n";
        o.status = 2;
        return o;
      }
    } else if (c != '/' && !white(c)) {
      const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);  // shown as '?'
      o.out += control ? '?' : static_cast<char>(c);
      o.out += " character in the environment ignored.\n";
    }
  }
  return o;
}

}  // namespace
}  // namespace pako::fuzz

using namespace pako;
using namespace pako::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INPUT_LIMIT) size = INPUT_LIMIT;
  std::string value(reinterpret_cast<const char*>(data),
                    strnlen(reinterpret_cast<const char*>(data), size));
  setenv("PAKOCMD", value.c_str(), 1);
  reset_logs();
  console_take();

  run::run_state run;
  int status = -1;
  try {
    run::parse_env_options(run);
  } catch (const process_exit& e) {
    status = e.status;
  }
  std::string out = console_take();
  outcome want = model(value);

  FUZZ_CHECK(status == want.status, "status %d, want %d", status, want.status);
  FUZZ_CHECK(out == want.out, "printed \"%s\", want \"%s\"", shown(out).c_str(),
             shown(want.out).c_str());
  check_settings(run.settings, want);
  for (size_t i = 0; i < logs.size(); i++) {
    // Nothing is logged before the totals line.
    FUZZ_CHECK(fd_contents(logs[i].fd).empty(), "log %zu written", i);
  }
  // A failed open leaves no log; a good one leaves the last as the log.
  bool open = !want.opens.empty() && want.status < 0;
  FUZZ_CHECK((base::log_handle() >= 0) == open, "log handle %d", base::log_handle());
  return 0;
}
