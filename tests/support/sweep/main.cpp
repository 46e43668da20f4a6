// quilvorn-test-sweep: removes the loop devices, FUSE mounts, files and directories that
// test processes which no longer exist left behind (see test_media_sweep.h). CTest runs it
// before and after the tests; it is also safe to run by hand at any time.

#include "support/test_media_sweep.h"

#include <cstdio>

int main() {
    const quilvorn::testing::SweepResult result = quilvorn::testing::sweepLeftoverTestMedia();
    for (const std::string& action : result.actions) {
        std::printf("%s\n", action.c_str());
    }
    std::printf("test media sweep: %zu leftover(s) cleaned\n", result.actions.size());
    return 0;
}
