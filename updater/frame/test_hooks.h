// Points where a test may end the helper abruptly, as a power cut or a kill would. In the
// product flavour they do nothing.
#pragma once

namespace kova::updater {

// With KOVA_TEST_CRASH_AT=<label>[:<n>] (development flavour) the process is killed at the
// n-th pass (first when n is absent) of the point named `label`.
void crashPoint(const char* label);

// With KOVA_TEST_HANDLER_THROWS=<message> (development flavour) a command handler throws
// std::runtime_error with that message, as a fault deep inside it would.
void handlerSeam();

// With KOVA_TEST_FAIL_AT=<label>[:<n>] (development flavour) true at the n-th pass (first when n
// is absent) of the point named `label`: the step there fails as a refused write would.
bool failurePoint(const char* label);

// With KOVA_TEST_STOP_AT=<label> (development flavour) the process stops itself (SIGSTOP) at the
// point named `label`, as a descheduled or suspended process would, until a test continues it.
void stopPoint(const char* label);

}  // namespace kova::updater
