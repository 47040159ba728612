/*
 * Keeps a per-thread stack of the sources whose handlers are running, filled by THandlerScope, so
 * InsideHandler needs no lock and sees only the calling thread.
 */
#include "Events.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ostrelix {

namespace {

// The sources whose handlers the calling thread runs, innermost last.
thread_local std::vector<const TEventSource *> RunningSources;

} // namespace

void TEventSource::EventHandlerFailed(const char *AEvent, const std::string &AMessage) {
  std::fprintf(stderr, "Error occurs %s event: %s\n", AEvent, AMessage.c_str());
}

bool TEventSource::InsideHandler() const {
  return std::find(RunningSources.begin(), RunningSources.end(), this) != RunningSources.end();
}

THandlerScope::THandlerScope(const TEventSource *ASource) : FSource(ASource) {
  if (FSource)
    RunningSources.push_back(FSource);
}

THandlerScope::~THandlerScope() {
  // Removes the last entry unchecked, so scopes must end in reverse order, in the thread that
  // created them.
  if (FSource)
    RunningSources.pop_back();
}

} // namespace ostrelix
