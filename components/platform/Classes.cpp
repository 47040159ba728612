#include "Classes.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ostrelix {

const char *ModuleFileName(const char *APath) {
  const char *Slash = std::strrchr(APath, '/');
  return Slash ? Slash + 1 : APath;
}

void AssertionFailed(const std::string &AMessage, const char *AFile, int ALine) {
  const std::string Where = Format("(%s, line %d)", ModuleFileName(AFile), ALine);
  throw EAssertionFailed((AMessage.empty() ? std::string("Assertion failure") : AMessage) + " " +
                         Where);
}

TComponent::TComponent(TComponent *AOwner) : FOwner(AOwner) {
  if (FOwner)
    FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Free owned components newest first; each removes itself from our list.
  while (!FComponents.empty())
    delete FComponents.back();
  if (FOwner)
    FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent *AComponent) { FComponents.push_back(AComponent); }

void TComponent::RemoveComponent(TComponent *AComponent) {
  auto It = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (It != FComponents.end())
    FComponents.erase(It);
}

std::string VFormat(const char *AFormat, va_list AArgs) {
  va_list Probe;
  va_copy(Probe, AArgs);
  const int Size = std::vsnprintf(nullptr, 0, AFormat, Probe);
  va_end(Probe);
  std::string Result;
  if (Size > 0) {
    Result.resize(static_cast<size_t>(Size));
    va_list Fill;
    va_copy(Fill, AArgs);
    std::vsnprintf(Result.data(), Result.size() + 1, AFormat, Fill);
    va_end(Fill);
  }
  return Result;
}

std::string Format(const char *AFormat, ...) {
  va_list Args;
  va_start(Args, AFormat);
  std::string Result = VFormat(AFormat, Args);
  va_end(Args);
  return Result;
}

} // namespace ostrelix
