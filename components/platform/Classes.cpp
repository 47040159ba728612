/*
 * Lets code keep an object's address and later learn whether that same object is still alive.
 * Enter hands out a serial, Pin gives the pointer back only while address and serial both match,
 * and Leave holds up destruction until other threads have unpinned. One mutex guards the entries
 * and the serial counter, and one condition variable wakes waiting destructors. Components leave
 * this registry before they free their children. The rest builds printf-style text and throws
 * failed assertions.
 */
#include "Classes.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Threads.h"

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

namespace {

struct TLiveEntry {
  uint64_t Serial;
  std::vector<std::thread::id> Pinners; // one per pin
};

struct TLiveRegistry {
  std::mutex Lock;
  std::condition_variable Unpinned;
  // Guarded by Lock.
  std::unordered_map<const void *, TLiveEntry> Entries;
  uint64_t LastSerial = 0;
};

// Never destroyed: objects may leave while static destructors run.
TLiveRegistry &Registry() {
  static TLiveRegistry *const R = new TLiveRegistry();
  return *R;
}

} // namespace

void TObject::LeaveLiveObjects() {
  // A serial of 0 means there is no entry, so the repeated call from ~TObject after a derived
  // destructor has already left returns without taking the registry lock.
  if (FLiveSerial.load() != 0)
    TLiveObjects::Leave(this);
}

uint64_t TLiveObjects::Enter(TObject *AObject) {
  if (const uint64_t Serial = AObject->FLiveSerial.load())
    return Serial;
  TLiveRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  // Another thread may have entered the object since the unlocked check. Without this second look
  // the object would get a new serial, and the one already handed out would no longer match.
  if (const uint64_t Serial = AObject->FLiveSerial.load())
    return Serial;
  const uint64_t Serial = ++R.LastSerial;
  R.Entries[AObject] = TLiveEntry{Serial, {}};
  AObject->FLiveSerial.store(Serial);
  return Serial;
}

TObject *TLiveObjects::Pin(const void *AAddress, uint64_t ASerial) {
  TLiveRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  auto It = R.Entries.find(AAddress);
  if (It == R.Entries.end() || It->second.Serial != ASerial)
    return nullptr;
  It->second.Pinners.push_back(std::this_thread::get_id());
  return static_cast<TObject *>(const_cast<void *>(AAddress));
}

void TLiveObjects::Unpin(TObject *AObject) {
  TLiveRegistry &R = Registry();
  {
    std::lock_guard<std::mutex> Guard(R.Lock);
    auto It = R.Entries.find(AObject);
    if (It == R.Entries.end())
      return;
    auto &Pinners = It->second.Pinners;
    // Removes one pin only, so a thread that pinned twice must unpin twice. The pin is found by
    // thread id: unpinning in a different thread than the one that pinned removes nothing, and
    // Leave would keep waiting.
    auto Mine = std::find(Pinners.begin(), Pinners.end(), std::this_thread::get_id());
    if (Mine != Pinners.end())
      Pinners.erase(Mine);
  }
  R.Unpinned.notify_all();
}

void TLiveObjects::Leave(TObject *AObject) {
  TLiveRegistry &R = Registry();
  std::unique_lock<std::mutex> Guard(R.Lock);
  const std::thread::id Self = std::this_thread::get_id();
  // Pins of this thread are not waited for: it is the one destroying.
  WaitServingMainThread(Guard, R.Unpinned, [&] {
    // Looked up afresh on each check, because the lock is released while waiting and an insertion
    // by another thread may invalidate iterators.
    auto It = R.Entries.find(AObject);
    return It == R.Entries.end() ||
           std::all_of(It->second.Pinners.begin(), It->second.Pinners.end(),
                       [&](std::thread::id T) { return T == Self; });
  });
  R.Entries.erase(AObject);
  AObject->FLiveSerial.store(0);
}

TComponent::TComponent(TComponent *AOwner) : FOwner(AOwner) {
  if (FOwner)
    FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Before Name and the owned components go: a pinned user may read them.
  LeaveLiveObjects();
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
  // Measures only. Each pass consumes its own copy of the list; a result of 0 or an error
  // (negative) leaves the string empty.
  const int Size = std::vsnprintf(nullptr, 0, AFormat, Probe);
  va_end(Probe);
  std::string Result;
  if (Size > 0) {
    Result.resize(static_cast<size_t>(Size));
    va_list Fill;
    va_copy(Fill, AArgs);
    // The extra byte is for the terminator: "abc" measures 3 and needs 4, the last landing on the
    // string's own NUL.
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
