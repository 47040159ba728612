// Root classes of the component model, the project's exception and the
// assertion check. Used from every thread; TComponent ownership is changed
// only by the thread that creates and frees components (normally the main one).
#pragma once

#include <cstdarg>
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

class TObject {
public:
  virtual ~TObject() = default;
  virtual std::string ClassName() const { return "TObject"; }
};

// A component may own other components; an owner frees what it owns when it
// is destroyed. A component freed before its owner removes itself first.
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
