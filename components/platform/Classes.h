// Root classes of the component model, the project's exception and the
// assertion check. Used from every thread; TComponent ownership is changed
// only by the thread that creates and frees components (normally the main one).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrelix {

// Every exception the library raises derives from this one.
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string &AMessage) : std::runtime_error(AMessage) {}
  std::string Message() const { return what(); }
};

// A failed consistency check; the message names module and line.
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
};

// Throws EAssertionFailed with "<message> (<module>, line <n>)", or
// "Assertion failure (<module>, line <n>)" when the message is empty.
[[noreturn]] void AssertionFailed(const std::string &AMessage, const char *AFile, int ALine);

// Base name of a source path, so messages name the module and not the build tree.
const char *ModuleFileName(const char *APath);

#define OSTRELIX_ASSERT(cond)                                                                      \
  do {                                                                                             \
    if (!(cond))                                                                                   \
      ::ostrelix::AssertionFailed(std::string(), __FILE__, __LINE__);                              \
  } while (0)

#define OSTRELIX_ASSERT_MSG(cond, msg)                                                             \
  do {                                                                                             \
    if (!(cond))                                                                                   \
      ::ostrelix::AssertionFailed((msg), __FILE__, __LINE__);                                      \
  } while (0)

// The root class. An object whose address is handed to work that runs later,
// maybe in another thread (a queued log line names its reporter), is entered
// in the live-object registry below; its destructor removes it again.
class TObject {
public:
  TObject() = default;
  // A copy is a new object: it is not entered in the registry.
  TObject(const TObject &) {}
  TObject &operator=(const TObject &) { return *this; }
  virtual ~TObject() { LeaveLiveObjects(); }
  virtual std::string ClassName() const { return "TObject"; }

protected:
  // Removes this object from the live-object registry, waiting while another
  // thread has it pinned. ~TObject does it, after the derived parts are gone;
  // a class whose fields a pinned user may read calls it first thing in its
  // own destructor. Idempotent.
  void LeaveLiveObjects();

private:
  friend class TLiveObjects;
  std::atomic<uint64_t> FLiveSerial{0}; // 0: not entered
};

// Registry of live objects, for consumers that receive an object's address
// now and use it later (the logger's OnLog gets a component line's Sender).
// Entering gives a serial number that tells a later object at the same
// address from the one entered; a consumer pins an object by address and
// serial before use and unpins it after, and the object's destructor waits
// until no other thread has it pinned. Any thread; the registry's lock is a
// leaf (pinned objects are used outside it).
class TLiveObjects {
public:
  // Enters AObject once; returns its serial (never 0).
  static uint64_t Enter(TObject *AObject);
  // Pins the object entered at AAddress with ASerial; nullptr when it has
  // left. AAddress is only compared, never read.
  static TObject *Pin(const void *AAddress, uint64_t ASerial);
  static void Unpin(TObject *AObject);
  static void Leave(TObject *AObject);
};

// Holds one pin of TLiveObjects for a scope.
class TLiveObjectPin {
public:
  TLiveObjectPin() = default;
  TLiveObjectPin(const TLiveObjectPin &) = delete;
  TLiveObjectPin &operator=(const TLiveObjectPin &) = delete;
  ~TLiveObjectPin() {
    if (FObject)
      TLiveObjects::Unpin(FObject);
  }
  // The object, pinned until this guard goes; nullptr when it has left.
  TObject *Take(const void *AAddress, uint64_t ASerial) {
    if (!FObject && ASerial != 0)
      FObject = TLiveObjects::Pin(AAddress, ASerial);
    return FObject;
  }

private:
  TObject *FObject = nullptr;
};

// A component may own other components; an owner frees what it owns when it
// is destroyed. A component freed before its owner removes itself first.
// Its destructor leaves the live-object registry first, so a component that
// reported through the logger stays whole while OnLog holds it as Sender; a
// derived component whose own fields OnLog may read calls LeaveLiveObjects()
// first in its destructor.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent *AOwner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent &) = delete;
  TComponent &operator=(const TComponent &) = delete;

  std::string ClassName() const override { return "TComponent"; }

  const std::string &Name() const { return FName; }
  void SetName(const std::string &AValue) { FName = AValue; }
  TComponent *Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent *Components(int AIndex) const { return FComponents.at(AIndex); }
  // Always false: there is no form designer here. Kept so components can ask.
  bool Designing() const { return false; }

private:
  void InsertComponent(TComponent *AComponent);
  void RemoveComponent(TComponent *AComponent);

  std::string FName;
  TComponent *FOwner = nullptr;
  std::vector<TComponent *> FComponents;
};

// printf-style formatting into a std::string.
std::string Format(const char *AFormat, ...) __attribute__((format(printf, 1, 2)));
// The same for an argument list; AArgs is left unused (copied internally).
std::string VFormat(const char *AFormat, va_list AArgs) __attribute__((format(printf, 1, 0)));

} // namespace ostrelix
