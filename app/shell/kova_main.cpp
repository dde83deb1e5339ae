// KOVA's entry (the Linux form of its WinMain): the diagnostic probe decides first, before
// anything else of the application exists.
#include <cstdio>

#include "app/shell/cohort_probe.h"

int main() {
    const auto [handled, exitCode] = runCohortProbe();
    if (handled) return exitCode;
    // The windowed application is not part of this build yet.
    std::fputs("KOVA: the main window is not built yet; only the diagnostic probe runs\n", stderr);
    return 0;
}
