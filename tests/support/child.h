// Scenarios: named bodies that this test program runs when it is started again as its own
// child. A crash test runs the run there and ends that process at the chosen call; the same
// code serves on POSIX and on Windows, where no process can fork.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace resort::test {

using TScenario = std::function<int(const std::vector<std::string>& arguments)>;

// Registers a scenario; meant for a namespace-scope object.
struct TScenarioRegistration {
  TScenarioRegistration(const char* name, TScenario body);
};

// Runs this test program again in the working directory, as the scenario with these
// arguments; gives its exit status, and what it wrote on standard error where `error` is given.
int64_t RunScenario(const std::string& name, const std::vector<std::string>& arguments,
                    std::string* error = nullptr);

// For main: runs the scenario that the command line names, if it names one.
std::optional<int> RunScenarioIfAsked(int argc, char** argv);

}  // namespace resort::test
