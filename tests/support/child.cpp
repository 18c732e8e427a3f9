#include "support/child.h"

#include <cstring>
#include <filesystem>
#include <map>

#include "support/run.h"
#include "support/system.h"

namespace resort::test {
namespace {

constexpr const char* ScenarioFlag = "--resort-scenario";

std::map<std::string, TScenario>& Scenarios() {
  // Created on first use, so registrations at namespace scope in other files find it constructed
  // whatever the initialisation order.
  static std::map<std::string, TScenario> scenarios;
  return scenarios;
}

}  // namespace

TScenarioRegistration::TScenarioRegistration(const char* name, TScenario body) {
  Scenarios()[name] = std::move(body);
}

int64_t RunScenario(const std::string& name, const std::vector<std::string>& arguments,
                    std::string* error) {
  std::vector<std::string> command = {ScenarioFlag, name};
  command.insert(command.end(), arguments.begin(), arguments.end());
  TProgramOptions options;
  options.StandardError = error ? TStandardError::Captured : TStandardError::Discarded;
  TChild child(OwnPath(), command, std::filesystem::current_path().string(), options);
  const int64_t status = child.Wait();
  if (error) *error = child.Error();
  return status;
}

std::optional<int> RunScenarioIfAsked(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], ScenarioFlag) != 0) return std::nullopt;
  auto found = Scenarios().find(argv[2]);
  // An unknown name gives a status, since nullopt means that no scenario was asked for.
  if (found == Scenarios().end()) return 127;
  return found->second(std::vector<std::string>(argv + 3, argv + argc));
}

TProgramResult RunProgram(const std::string& program, const std::string& directory,
                          const TProgramOptions& options) {
  TChild child(program, {}, directory, options);
  TProgramResult result;
  result.Status = child.Wait();
  result.Error = AsTestLines(child.Error());
  return result;
}

}  // namespace resort::test
