#pragma once

// Starting and waiting for the system services that device tests run for real (udev, the
// system bus, polkitd, udisksd): each with its output in a log file of the test's own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace quilvorn::testing::services {

// The first of the paths that can be run (or read, with R_OK); empty when none can.
std::string firstExisting(std::initializer_list<const char*> candidates, int mode = X_OK);
std::vector<char*> cArgs(std::vector<std::string>& strings);
// Starts a program with its output in logFile; the child is told to end with the test
// process (as long as it keeps its user).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::filesystem::path& logFile);
std::string readFile(const std::filesystem::path& path);
// The end of a log on one line, for failure texts.
std::string lastLines(const std::filesystem::path& log);
std::vector<std::string> baseEnvironment(const std::string& busAddress);
// Runs a program to its end (as root) and gives its exit status; output goes to logFile.
int runToEnd(std::vector<std::string> argv, const std::filesystem::path& logFile,
             std::chrono::seconds timeout = std::chrono::seconds(60));
bool alive(pid_t pid);
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

} // namespace quilvorn::testing::services
