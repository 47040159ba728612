#include "Dialogs.h"

#include <cstdio>
#include <mutex>

namespace ostrelix {

namespace {
std::mutex HandlerLock;
TMessageBoxHandler Handler; // guarded by HandlerLock

void DefaultHandler(const std::string &AText, const std::string &ACaption, TMsgIcon) {
  std::fprintf(stderr, "%s: %s\n", ACaption.c_str(), AText.c_str());
}
} // namespace

void ShowMessageBox(const std::string &AText, const std::string &ACaption, TMsgIcon AIcon) {
  TMessageBoxHandler Current;
  {
    std::lock_guard<std::mutex> Guard(HandlerLock);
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

} // namespace ostrelix
