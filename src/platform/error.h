// Error numbers of the platform layer. Calls that return a code return 0 on
// success and an error number otherwise; calls that return a handle or -1
// leave the error number in last_error(). Both are errno values: this is the
// one place that turns errno into them, so a failure never reports 0.
#pragma once

namespace pako::platform {

// errno of the calling thread as a platform code: never 0 after a failure.
int error_from_errno();

// The error number of the last failed file call on this thread.
int last_error();
void set_last_error(int code);

}  // namespace pako::platform
