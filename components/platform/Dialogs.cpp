/*
 * Sends message and About boxes to a replaceable handler, or to standard error when none is set.
 * Both kinds share one mutex, held just long enough to copy or exchange a handler. Since a box is
 * shown from the copy, a replaced handler may still be called in another thread after its setter
 * has returned, so what it uses must outlive that call.
 */
#include "Dialogs.h"

#include <cstdio>
#include <mutex>

namespace ostrelix {

namespace {
std::mutex HandlerLock;
TMessageBoxHandler Handler;       // guarded by HandlerLock
TAboutBoxHandler AboutHandler;    // guarded by HandlerLock

void DefaultHandler(const std::string &AText, const std::string &ACaption, TMsgIcon) {
  std::fprintf(stderr, "%s: %s\n", ACaption.c_str(), AText.c_str());
}
} // namespace

void ShowMessageBox(const std::string &AText, const std::string &ACaption, TMsgIcon AIcon) {
  TMessageBoxHandler Current;
  {
    std::lock_guard<std::mutex> Guard(HandlerLock);
    // Copied so that the call runs unlocked: a handler that opens another box or installs a new
    // handler would otherwise lock HandlerLock again in the same thread.
    Current = Handler;
  }
  if (Current)
    Current(AText, ACaption, AIcon);
  else
    DefaultHandler(AText, ACaption, AIcon);
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler AHandler) {
  std::lock_guard<std::mutex> Guard(HandlerLock);
  TMessageBoxHandler Old = std::move(Handler);
  Handler = std::move(AHandler);
  return Old;
}

void ShowAboutBoxOf(const std::string &AName, const std::string &AVersion) {
  TAboutBoxHandler Current;
  {
    std::lock_guard<std::mutex> Guard(HandlerLock);
    Current = AboutHandler;
  }
  if (Current)
    Current(AName, AVersion);
  else if (AVersion.empty())
    std::fprintf(stderr, "About %s: %s \n", AName.c_str(), AName.c_str());
  else
    std::fprintf(stderr, "About %s: %s - Version %s \n", AName.c_str(), AName.c_str(),
                 AVersion.c_str());
}

TAboutBoxHandler SetAboutBoxHandler(TAboutBoxHandler AHandler) {
  std::lock_guard<std::mutex> Guard(HandlerLock);
  TAboutBoxHandler Old = std::move(AboutHandler);
  AboutHandler = std::move(AHandler);
  return Old;
}

} // namespace ostrelix
