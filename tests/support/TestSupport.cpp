/*
 * Runs external tools and manages the files that tests work on. RunProcess is the base: fixtures
 * are made by ffmpeg and media files are inspected by ffprobe through it, with both output streams
 * captured. Fixtures stay in a shared folder and are reused by later runs, while temporary folders
 * are listed in one static object and removed when the process ends. Separately, the media
 * libraries can be kept mapped after the loader lets go of them.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include "foundation/FFLoad.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ostrelix::test {

// Blocks until the child has closed both streams and ended. AArgs needs at least the program name,
// which is looked up in PATH.
TProcessResult RunProcess(const std::vector<std::string> &AArgs) {
  TProcessResult Result;
  int OutPipe[2], ErrPipe[2];
  if (pipe(OutPipe) != 0 || pipe(ErrPipe) != 0)
    return Result;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
  posix_spawn_file_actions_addclose(&Actions, OutPipe[0]);
  posix_spawn_file_actions_addclose(&Actions, ErrPipe[0]);
  // With an empty stdin the child cannot wait for input or take keys from the terminal, as ffmpeg
  // otherwise does.
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char *> Argv;
  for (const auto &A : AArgs)
    Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  const int Rc = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // The parent must drop its write ends, or the reads below would never see the end of the
  // streams.
  close(OutPipe[1]);
  close(ErrPipe[1]);
  if (Rc == 0) {
    // Both pipes are drained together. Reading one to its end first could hang, with the child
    // blocked on the other, full pipe.
    pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
    std::string *Sinks[2] = {&Result.Output, &Result.Errors};
    int Open = 2;
    char Buf[65536];
    while (Open > 0) {
      if (poll(Fds, 2, -1) < 0 && errno != EINTR)
        break;
      for (int I = 0; I < 2; ++I) {
        if (Fds[I].fd >= 0 && (Fds[I].revents & (POLLIN | POLLHUP))) {
          const ssize_t N = read(Fds[I].fd, Buf, sizeof(Buf));
          if (N > 0) {
            Sinks[I]->append(Buf, static_cast<size_t>(N));
          } else {
            // poll skips entries with a negative descriptor, so a finished stream is no longer
            // watched.
            Fds[I].fd = -1;
            --Open;
          }
        }
      }
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    Result.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
  close(OutPipe[0]);
  close(ErrPipe[0]);
  return Result;
}

std::string FixturePath(const std::string &AName) {
  return std::string(OSTRELIX_FIXTURE_DIR) + "/" + AName;
}

std::string MakeFixture(const std::string &AName, const std::vector<std::string> &AArgs) {
  const std::string Path = FixturePath(AName);
  struct stat St {};
  // Any non-empty file of that name is reused, whatever AArgs says, so changed arguments need a
  // new name.
  if (stat(Path.c_str(), &St) == 0 && St.st_size > 0)
    return Path;
  // Write to a private name first, then rename: concurrent makers never see
  // a half-written file.
  const size_t Dot = AName.rfind('.');
  // The extension stays last because ffmpeg picks the container by it: tone.wav in process 42
  // becomes .tmp-42-tone.wav.
  const std::string Ext = Dot == std::string::npos ? "" : AName.substr(Dot);
  const std::string Temp =
      FixturePath(".tmp-" + std::to_string(getpid()) + "-" + AName.substr(0, Dot) + Ext);
  std::vector<std::string> Args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  Args.insert(Args.end(), AArgs.begin(), AArgs.end());
  Args.push_back(Temp);
  const TProcessResult R = RunProcess(Args);
  if (R.ExitCode != 0) {
    // Marks the test as failed but does not stop it; the caller still gets the path, though no
    // file may be there.
    ADD_FAILURE() << "ffmpeg failed making " << AName << ": " << R.Errors;
    unlink(Temp.c_str());
    return Path;
  }
  // Both names are in one folder, so the rename replaces the target in a single step.
  rename(Temp.c_str(), Path.c_str());
  return Path;
}

// The exit code is dropped, so a failed probe shows only in the returned text.
std::string ProbeJson(const std::string &APath, const std::vector<std::string> &AArgs) {
  std::vector<std::string> Args = {"ffprobe", "-v", "error", "-of", "json"};
  Args.insert(Args.end(), AArgs.begin(), AArgs.end());
  Args.push_back(APath);
  return RunProcess(Args).Output;
}

namespace {
// Folders made for one test process, removed when it ends: they may hold
// copies of the media libraries that must not stay in the build tree.
struct TTempFolders {
  std::vector<std::string> Paths;
  ~TTempFolders() {
    // Taking an error code keeps remove_all from reporting a failed removal by an exception, which
    // would end the process if it left the destructor.
    std::error_code Ignored;
    for (const auto &P : Paths)
      std::filesystem::remove_all(P, Ignored);
  }
};
TTempFolders TempFolders;
} // namespace

std::string MakeTempFolder(const std::string &ATag) {
  const std::string Base = std::string(OSTRELIX_BINARY_DIR) + "/testtmp";
  mkdir(Base.c_str(), 0755);
  std::string Templ = Base + "/" + ATag + "-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. The earlier
  // mkdir may fail harmlessly because Base already exists.
  const char *Made = mkdtemp(Templ.data());
  if (!Made) {
    ADD_FAILURE() << "cannot make a folder under " << Base;
    return Base;
  }
  TempFolders.Paths.push_back(Made);
  return Made;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string &APath) {
  std::ifstream In(APath, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

void WriteFile(const std::string &APath, const std::string &AData) {
  std::ofstream Out(APath, std::ios::binary | std::ios::trunc);
  Out.write(AData.data(), static_cast<std::streamsize>(AData.size()));
}

// Call this after the libraries are loaded: the first call sets the flag even if it finds none,
// and later calls do nothing.
void PinLoadedLibraries() {
  static bool Pinned = false;
  if (Pinned)
    return;
  Pinned = true;
  for (TLibrary L : {avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice}) {
    link_map *Map = nullptr;
    // RTLD_NOLOAD loads nothing new but adds a reference to the mapped library. That handle is
    // never closed, so the loader's own dlclose cannot unmap it.
    if (HMODULE H = FFLoader.Handle(L); H && dlinfo(H, RTLD_DI_LINKMAP, &Map) == 0 && Map)
      dlopen(Map->l_name, RTLD_NOW | RTLD_NOLOAD);
  }
}

} // namespace ostrelix::test
