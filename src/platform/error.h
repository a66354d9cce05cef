// Error numbers of the platform layer: every call returns 0 on success and
// an error number (an errno value) otherwise. This is the one place that
// turns errno into them, so a failure never reports 0.
#pragma once

namespace pako::platform {

// errno of the calling thread as a platform code: never 0 after a failure.
int error_from_errno();

}  // namespace pako::platform
