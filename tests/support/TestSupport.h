// Helpers shared by the test executables: running the ffmpeg tools without a
// shell, making fixtures once into the build tree, loading the libraries.
#pragma once

#include <string>
#include <vector>

namespace ostrelix::test {

struct TProcessResult {
  int ExitCode = -1;
  std::string Output; // standard output
  std::string Errors; // standard error
};

// Runs AArgs[0] with the given arguments (no shell) and collects its output.
TProcessResult RunProcess(const std::vector<std::string> &AArgs);

// Path of a fixture in the build tree's fixture folder.
std::string FixturePath(const std::string &AName);

// Makes fixture AName with "ffmpeg -y <AArgs...> <path>" unless it exists.
// Safe when several test processes ask for the same fixture at once.
// Returns the path; fails the test (ADD_FAILURE) when ffmpeg fails.
std::string MakeFixture(const std::string &AName, const std::vector<std::string> &AArgs);

// ffprobe -of json with the given arguments on a file; returns its output.
std::string ProbeJson(const std::string &APath, const std::vector<std::string> &AArgs);

// A fresh empty folder under the build tree, removed with everything in it
// when the test process ends.
std::string MakeTempFolder(const std::string &ATag);

std::string ReadFile(const std::string &APath);

// The loader unloads the libraries at process end; what they allocated for
// themselves once (static tables) then looks lost to LeakSanitizer. An extra
// reference keeps the loaded media libraries mapped, so that only real leaks
// are reported. Call after loading.
void PinLoadedLibraries();
void WriteFile(const std::string &APath, const std::string &AData);

} // namespace ostrelix::test
