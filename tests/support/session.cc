// PLACEHOLDER: being written.
#include "support/session.h"
namespace pako::test {
void session_start(session*, const run_options&) {}
bool session_expect(session*, const std::string&, double) { return false; }
void session_send(session*, const std::string&) {}
void session_close_input(session*) {}
int session_finish(session*, double) { return -1; }
}
