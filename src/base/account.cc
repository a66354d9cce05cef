#include "base/account.h"

#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"

namespace pako::base {

void account::not_copied(const std::string& name, const std::string& reason) {
  missing_.push_back({shown_name(name.c_str()), reason});
}

bool account::report() const {
  if (missing_.empty()) return false;
  const unsigned long n = missing_.size();
  const char* files = n == 1 ? "file" : "files";
  platform::con_printf("%lu %s not copied:\n", n, files);
  log_printf("%lu %s not copied:\n", n, files);
  for (const not_copied_file& m : missing_) {
    platform::con_printf("  %s: %s\n", m.name.c_str(), m.reason.c_str());
    log_printf("  %s: %s\n", m.name.c_str(), m.reason.c_str());
  }
  return true;
}

}  // namespace pako::base
