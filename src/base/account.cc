#include "base/account.h"

#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"

namespace pako::base {

namespace {

// "N WHAT:" (one: "1 ONE:") and a line per file.
void report_list(const std::vector<std::string>& lines, const char* one, const char* many) {
  if (lines.empty()) return;
  const unsigned long n = lines.size();
  platform::con_printf("%lu %s:\n", n, n == 1 ? one : many);
  log_printf("%lu %s:\n", n, n == 1 ? one : many);
  for (const std::string& line : lines) {
    platform::con_printf("  %s\n", line.c_str());
    log_printf("  %s\n", line.c_str());
  }
}

}  // namespace

void account::not_copied(const std::string& name, const std::string& reason) {
  missing_.push_back({shown_name(name.c_str()), reason});
}

void account::not_removed(const std::string& name, const std::string& reason) {
  kept_.push_back({shown_name(name.c_str()), reason});
}

void account::not_verified(const std::string& name, const std::string& reason) {
  unverified_.push_back({shown_name(name.c_str()), reason});
}

bool account::report() const {
  auto lines = [](const std::vector<noted_file>& files) {
    std::vector<std::string> out;
    for (const noted_file& f : files) out.push_back(f.name + ": " + f.reason);
    return out;
  };
  report_list(lines(missing_), "file not copied", "files not copied");
  report_list(lines(unverified_), "file copied but not verified", "files copied but not verified");
  report_list(lines(kept_), "source not removed", "sources not removed");
  return !missing_.empty() || !kept_.empty() || !unverified_.empty();
}

}  // namespace pako::base
