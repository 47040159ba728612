// Command-line player on the player component, with a window of its own.
//
//   ffplayer [-nodisp] [-ss SECONDS] [-volume 0..128] [-mute] [-speed X]
//            [-pitch X] [-loop] [-wid WINDOW] FILE
//
// -wid draws into an existing X11 window (its id, decimal or 0x hex)
// instead of a window of the player's own.
//
// Keys (in the window or the terminal): space pauses and resumes, left and
// right seek 10 s, "s" steps one picture, "m" mutes, "q" or Escape quits.
// Prints every state by its name and the position about once a second.
// Exit code: 0 when the file played to its end or the user quit (also by
// SIGINT or SIGTERM, which stop playback like "q"), 1 when the arguments are
// wrong or the file cannot be played.
//
// Threads: the main thread parses, opens, serves the player's events (they
// are delivered into it) and the keys; the window's keys arrive from the
// player's play thread through a small queue.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/MyUtils.h"
#include "platform/Threads.h"
#include "player/FFPlay.h"

namespace ostrelix {
namespace {

struct TArguments {
  std::string FileName;
  bool NoDisplay = false;
  double StartSeconds = -1;
  int Volume = -1;
  bool Mute = false;
  double Speed = 1.0;
  double Pitch = 1.0;
  bool Loop = false;
  uintptr_t Window = 0;
};

// Set by SIGINT and SIGTERM: the main loop quits as with "q".
volatile sig_atomic_t GSignalled = 0;

void OnQuitSignal(int) {
  GSignalled = 1;
}

void InstallQuitSignals() {
  struct sigaction Action {};
  Action.sa_handler = OnQuitSignal;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
}

enum TCommand { cmNone, cmPause, cmBack, cmForward, cmStep, cmMute, cmQuit };

void PrintUsage() {
  std::fprintf(stderr, "usage: ffplayer [-nodisp] [-ss SECONDS] [-volume 0..128] [-mute] "
                       "[-speed X] [-pitch X] [-loop] [-wid WINDOW] FILE\n");
}

bool ParseDouble(const char *AText, double AMin, double AMax, double &AValue) {
  char *End = nullptr;
  errno = 0;
  const double Value = std::strtod(AText, &End);
  if (errno != 0 || End == AText || *End != '\0' || !std::isfinite(Value) || Value < AMin ||
      Value > AMax)
    return false;
  AValue = Value;
  return true;
}

// Fills AArgs; on a mistake prints what is wrong and returns false.
bool ParseArguments(int argc, char **argv, TArguments &AArgs) {
  for (int I = 1; I < argc; ++I) {
    const std::string Word = argv[I];
    const auto Number = [&](double AMin, double AMax, double &AOut) {
      if (I + 1 >= argc) {
        std::fprintf(stderr, "ffplayer: missing value for %s\n", Word.c_str());
        return false;
      }
      if (!ParseDouble(argv[++I], AMin, AMax, AOut)) {
        std::fprintf(stderr, "ffplayer: invalid value \"%s\" for %s\n", argv[I], Word.c_str());
        return false;
      }
      return true;
    };
    double Value = 0;
    if (Word == "-nodisp") {
      AArgs.NoDisplay = true;
    } else if (Word == "-mute") {
      AArgs.Mute = true;
    } else if (Word == "-loop") {
      AArgs.Loop = true;
    } else if (Word == "-ss") {
      if (!Number(0, 1e9, AArgs.StartSeconds))
        return false;
    } else if (Word == "-volume") {
      if (!Number(0, 128, Value))
        return false;
      if (Value != std::floor(Value)) {
        std::fprintf(stderr, "ffplayer: -volume takes a whole number\n");
        return false;
      }
      AArgs.Volume = int(Value);
    } else if (Word == "-speed") {
      if (!Number(0.1, 10, AArgs.Speed))
        return false;
    } else if (Word == "-pitch") {
      if (!Number(0.1, 10, AArgs.Pitch))
        return false;
    } else if (Word == "-wid") {
      if (I + 1 >= argc) {
        std::fprintf(stderr, "ffplayer: missing value for %s\n", Word.c_str());
        return false;
      }
      char *End = nullptr;
      errno = 0;
      const unsigned long long Id = std::strtoull(argv[++I], &End, 0);
      if (errno != 0 || End == argv[I] || *End != '\0' || Id == 0 || argv[I][0] == '-') {
        std::fprintf(stderr, "ffplayer: invalid value \"%s\" for %s\n", argv[I], Word.c_str());
        return false;
      }
      AArgs.Window = uintptr_t(Id);
    } else if (Word.size() > 1 && Word[0] == '-') {
      std::fprintf(stderr, "ffplayer: unknown option %s\n", Word.c_str());
      return false;
    } else if (AArgs.FileName.empty()) {
      AArgs.FileName = Word;
    } else {
      std::fprintf(stderr, "ffplayer: more than one input file given\n");
      return false;
    }
  }
  if (AArgs.FileName.empty()) {
    PrintUsage();
    return false;
  }
  return true;
}

const char *StateName(TPlayState AState) {
  static const char *const Names[] = {"psPlay", "psPause", "psResume", "psStep", "psStop", "psEnd"};
  return AState >= psPlay && AState <= psEnd ? Names[AState] : "?";
}

// Commands from the window's keys (play thread) to the main thread.
class TCommandQueue {
public:
  void Push(TCommand ACommand) {
    std::lock_guard<std::mutex> Guard(FLock);
    FCommands.push_back(ACommand);
  }
  TCommand Pop() {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FCommands.empty())
      return cmNone;
    const TCommand Command = FCommands.front();
    FCommands.pop_front();
    return Command;
  }

private:
  std::mutex FLock;
  std::deque<TCommand> FCommands;
};

class TConsolePlayer : public TFFPlayer {
public:
  explicit TConsolePlayer(TCommandQueue &ACommands) : FCommands(ACommands) {}
  // The play thread calls WindowKeyDown: playback ends before this part goes.
  ~TConsolePlayer() override { StopForDestruction(); }

protected:
  void WindowKeyDown(const SDL_KeyboardEvent &AKey) override {
    switch (AKey.keysym.sym) {
    case SDLK_SPACE:
      FCommands.Push(cmPause);
      break;
    case SDLK_LEFT:
      FCommands.Push(cmBack);
      break;
    case SDLK_RIGHT:
      FCommands.Push(cmForward);
      break;
    case SDLK_s:
      FCommands.Push(cmStep);
      break;
    case SDLK_m:
      FCommands.Push(cmMute);
      break;
    case SDLK_q:
    case SDLK_ESCAPE:
      FCommands.Push(cmQuit);
      break;
    default:
      break;
    }
  }

private:
  TCommandQueue &FCommands;
};

// The terminal's keys, read without waiting for a line when it is a terminal.
class TTerminalKeys {
public:
  TTerminalKeys() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &FSaved) == 0) {
      termios Raw = FSaved;
      Raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
      Raw.c_cc[VMIN] = 0;
      Raw.c_cc[VTIME] = 0;
      FRaw = tcsetattr(STDIN_FILENO, TCSANOW, &Raw) == 0;
    }
  }
  ~TTerminalKeys() {
    if (FRaw)
      tcsetattr(STDIN_FILENO, TCSANOW, &FSaved);
  }
  TTerminalKeys(const TTerminalKeys &) = delete;
  TTerminalKeys &operator=(const TTerminalKeys &) = delete;

  TCommand Read() {
    char Byte = 0;
    if (!ReadByte(Byte))
      return cmNone;
    switch (Byte) {
    case ' ':
      return cmPause;
    case 's':
      return cmStep;
    case 'm':
      return cmMute;
    case 'q':
      return cmQuit;
    case 27: {
      // Arrow keys come as Escape, "[", "C" or "D"; Escape alone quits.
      char Next = 0, Final = 0;
      if (!ReadByte(Next) || Next != '[' || !ReadByte(Final))
        return cmQuit;
      return Final == 'C' ? cmForward : Final == 'D' ? cmBack : cmNone;
    }
    default:
      return cmNone;
    }
  }

private:
  bool ReadByte(char &AByte) {
    if (FClosed)
      return false;
    pollfd Poll{STDIN_FILENO, POLLIN, 0};
    if (poll(&Poll, 1, 0) <= 0 || !(Poll.revents & (POLLIN | POLLHUP)))
      return false;
    const ssize_t Got = read(STDIN_FILENO, &AByte, 1);
    if (Got <= 0)
      FClosed = true; // end of input: no more keys from here
    return Got == 1;
  }

  termios FSaved{};
  bool FRaw = false;
  bool FClosed = false;
};

void Apply(TConsolePlayer &APlayer, TCommand ACommand, std::atomic<bool> &AQuit) {
  switch (ACommand) {
  case cmPause:
    APlayer.TogglePause();
    break;
  case cmBack:
    APlayer.Seek(-10.0, TSeekFlags());
    break;
  case cmForward:
    APlayer.Seek(10.0, TSeekFlags());
    break;
  case cmStep:
    APlayer.StepToNextFrame();
    break;
  case cmMute:
    APlayer.SetMute(!APlayer.Mute());
    break;
  case cmQuit:
    AQuit = true;
    break;
  case cmNone:
    break;
  }
}

void Configure(TConsolePlayer &APlayer, const TArguments &AArgs) {
  APlayer.SetName("ffplayer");
  // SDL's usual variables choose the drivers (the player sets them itself).
  if (const char *Driver = std::getenv("SDL_AUDIODRIVER"))
    APlayer.SetAudioDriver(Driver);
  if (const char *Driver = std::getenv("SDL_VIDEODRIVER"))
    APlayer.SetVideoDriver(Driver);
  APlayer.SetDisableDisplay(AArgs.NoDisplay);
  if (AArgs.StartSeconds >= 0)
    APlayer.SetStartTime(std::llround(AArgs.StartSeconds * 1000000));
  if (AArgs.Volume >= 0)
    APlayer.SetAudioVolume(AArgs.Volume);
  APlayer.SetMute(AArgs.Mute);
  if (AArgs.Speed != 1.0) {
    // SoundTouch changes the tempo when the external clock runs at a speed.
    APlayer.SetSyncType(stExternal);
    APlayer.SetPlaybackSpeed(AArgs.Speed);
  }
  APlayer.SetAudioPitch(float(AArgs.Pitch));
  if (AArgs.Loop)
    APlayer.SetRepeatType(rtLoop);
  APlayer.SetPositionInterval(999000);
}

int Run(int argc, char **argv) {
  TArguments Args;
  if (!ParseArguments(argc, argv, Args))
    return 1;
  TCommandQueue Commands;
  TConsolePlayer Player(Commands);
  if (!Player.LoadAVLib(ProgramFolder() + "LibAV")) {
    std::fprintf(stderr, "ffplayer: %s\n", Player.LastErrMsg().c_str());
    return 1;
  }
  Configure(Player, Args);

  std::atomic<bool> Ended{false};
  std::atomic<bool> Stopped{false};
  std::atomic<bool> Quit{false};
  Player.SetOnState([&](TObject *, TPlayState AState) {
    std::printf("%s\n", StateName(AState));
    std::fflush(stdout);
    if (AState == psEnd && !Args.Loop)
      Ended = true;
    if (AState == psStop)
      Stopped = true;
  });
  Player.SetOnPosition([](TObject *, int64_t APTS) {
    // The audio clock runs a device buffer behind: the first report may lie
    // just before the start.
    std::printf("position: %.1f s\n", double(std::max<int64_t>(APTS, 0)) / 1000000);
    std::fflush(stdout);
  });
  InstallQuitSignals();
  if (!Player.Open(Args.FileName, Args.Window)) {
    std::fprintf(stderr, "ffplayer: %s\n", Player.LastErrMsg().c_str());
    return 1;
  }
  TTerminalKeys Keys;
  while (!Ended && !Stopped && !Quit) {
    CheckSynchronize(10);
    if (GSignalled)
      Quit = true;
    for (TCommand Command = Keys.Read(); Command != cmNone; Command = Keys.Read())
      Apply(Player, Command, Quit);
    for (TCommand Command = Commands.Pop(); Command != cmNone; Command = Commands.Pop())
      Apply(Player, Command, Quit);
  }
  Player.Stop(true);
  // The last state is delivered into this thread too.
  for (int I = 0; I < 100 && !Stopped; ++I)
    CheckSynchronize(10);
  Player.SetOnState(nullptr);
  Player.SetOnPosition(nullptr);
  // A host's window is the host's: the player's SDL window over it goes
  // while it still exists.
  if (Args.Window)
    Player.HostClosing();
  return 0;
}

} // namespace
} // namespace ostrelix

int main(int argc, char **argv) {
  try {
    return ostrelix::Run(argc, argv);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "ffplayer: %s\n", E.what());
    return 1;
  }
}
