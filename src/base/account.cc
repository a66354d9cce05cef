#include "base/account.h"

#include <vector>

#include "base/file_table.h"
#include "base/settings.h"
#include "base/shown.h"
#include "platform/console.h"

namespace pako::base {
namespace {

struct not_copied {
  std::string name;  // as shown: the table's name is emptied when retired
  std::string reason;
};

// Main thread: noted as files are dealt with, reported at the end. Kept
// here, not in the run's state, so that the end of the run finds it
// whichever step noted a file.
std::vector<not_copied> missing;

}  // namespace

void account_not_copied(uint32_t index, const std::string& reason) {
  missing.push_back({shown_name(file_table.file_name[index]), reason});
}

uint32_t account_count() { return static_cast<uint32_t>(missing.size()); }

bool account_report() {
  if (missing.empty()) return false;
  const unsigned long n = missing.size();
  const char* files = n == 1 ? "file" : "files";
  platform::con_printf("%lu %s not copied:\n", n, files);
  log_printf("%lu %s not copied:\n", n, files);
  for (const not_copied& m : missing) {
    platform::con_printf("  %s: %s\n", m.name.c_str(), m.reason.c_str());
    log_printf("  %s: %s\n", m.name.c_str(), m.reason.c_str());
  }
  return true;
}

void account_clear() { missing.clear(); }

}  // namespace pako::base
