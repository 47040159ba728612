// A child process for the tests that run the ffplayer tool: started without a
// shell, its standard output and error read while it runs, signalled, and
// waited for with a bound (a child past the bound is killed and reported as
// hung).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace ostrelix::test {

class TChildProcess {
public:
  TChildProcess() = default;
  TChildProcess(const TChildProcess &) = delete;
  TChildProcess &operator=(const TChildProcess &) = delete;
  ~TChildProcess() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    CloseFd(FOut);
    CloseFd(FErr);
  }

  bool Start(const std::vector<std::string> &AArgs) {
    int Out[2], Err[2];
    if (pipe2(Out, O_CLOEXEC) != 0)
      return false;
    if (pipe2(Err, O_CLOEXEC) != 0) {
      close(Out[0]);
      close(Out[1]);
      return false;
    }
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, Err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> Argv;
    for (const std::string &Arg : AArgs)
      Argv.push_back(const_cast<char *>(Arg.c_str()));
    Argv.push_back(nullptr);
    const int Ret = posix_spawn(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(Out[1]);
    close(Err[1]);
    FOut = Out[0];
    FErr = Err[0];
    if (Ret != 0)
      FPid = -1;
    return Ret == 0;
  }

  // Reads output until AText has appeared on standard output or the child
  // ended or ASeconds passed; true when it appeared.
  bool WaitForOutput(const std::string &AText, double ASeconds) {
    const auto Deadline = Clock::now() + std::chrono::milliseconds(int64_t(ASeconds * 1000));
    while (Output.find(AText) == std::string::npos) {
      if (Clock::now() >= Deadline || !ReadSome(Deadline))
        return Output.find(AText) != std::string::npos;
    }
    return true;
  }

  void Signal(int ASignal) {
    if (FPid > 0)
      kill(FPid, ASignal);
  }

  // The exit status (128 + signal when a signal ended it), or -1 when it
  // had not ended after ASeconds (it is killed then).
  int Wait(double ASeconds) {
    const auto Deadline = Clock::now() + std::chrono::milliseconds(int64_t(ASeconds * 1000));
    while (ReadSome(Deadline)) {
    }
    if (FPid <= 0)
      return -1;
    int Status = 0;
    for (;;) {
      const pid_t Got = waitpid(FPid, &Status, WNOHANG);
      if (Got == FPid)
        break;
      if (Clock::now() >= Deadline) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
        FPid = -1;
        return -1;
      }
      usleep(10000);
    }
    FPid = -1;
    if (WIFEXITED(Status))
      return WEXITSTATUS(Status);
    return WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : -1;
  }

  std::string Output;
  std::string Errors;

private:
  using Clock = std::chrono::steady_clock;

  // Reads what is there, waiting up to the deadline; false once both pipes
  // are closed (the child ended) or the deadline passed.
  bool ReadSome(Clock::time_point ADeadline) {
    if (FOut < 0 && FErr < 0)
      return false;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now());
    if (Left.count() <= 0)
      return false;
    pollfd Fds[2] = {{FOut, POLLIN, 0}, {FErr, POLLIN, 0}};
    if (poll(Fds, 2, int(std::min<int64_t>(Left.count(), 100))) < 0)
      return false;
    ReadFd(Fds[0], FOut, Output);
    ReadFd(Fds[1], FErr, Errors);
    return true;
  }
  static void ReadFd(const pollfd &APoll, int &AFd, std::string &AInto) {
    if (AFd < 0 || !(APoll.revents & (POLLIN | POLLHUP | POLLERR)))
      return;
    char Buffer[4096];
    const ssize_t Got = read(AFd, Buffer, sizeof(Buffer));
    if (Got > 0)
      AInto.append(Buffer, size_t(Got));
    else
      CloseFd(AFd);
  }
  static void CloseFd(int &AFd) {
    if (AFd >= 0)
      close(AFd);
    AFd = -1;
  }

  pid_t FPid = -1;
  int FOut = -1;
  int FErr = -1;
};

} // namespace ostrelix::test
