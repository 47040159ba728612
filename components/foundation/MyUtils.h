// Small operating-system helpers shared by the components: opening a shared
// library from a folder, binding entry points by name, main-thread delivery,
// file and folder helpers. All routines may be called from any thread unless
// noted.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>

namespace ostrelix {

using HMODULE = void *;

// Opens AFile from AFolder when the file exists there (full path), otherwise
// the bare file name through the system's search order. Returns nullptr on
// failure with AErrorCode (2: no such file, 8: not a loadable object for this
// machine, 126: any other failure) and AErrorText (dlerror()'s text).
HMODULE LoadLibraryFrom(const std::string &AFolder, const std::string &AFile, int &AErrorCode,
                        std::string &AErrorText);
void FreeLibrary(HMODULE AHandle);

// Resolves AFunctionName in AHandle into AEntry (nullptr when not exported).
// A missing mandatory name raises Exception("Load function %s@%s error: %s").
void BindFunctionAddress(const std::string &ALibName, HMODULE AHandle,
                         const std::string &AFunctionName, void *&AEntry, bool AOptional);

template <typename TFunc>
void BindFunction(const std::string &ALibName, HMODULE AHandle, const std::string &AFunctionName,
                  TFunc &AEntry, bool AOptional = false) {
  void *Address = nullptr;
  BindFunctionAddress(ALibName, AHandle, AFunctionName, Address, AOptional);
  AEntry = reinterpret_cast<TFunc>(Address);
}

// An entry point in a library's table: its exported name and the variable (a
// function pointer) that holds its address while the library is bound. A
// table bound by one loop keeps the binding code small: it runs once per load
// but its pages stay in the program.
struct TEntryPoint {
  const char *Name;
  void *Variable;
};

template <typename TFunc> constexpr TEntryPoint EntryPoint(const char *AName, TFunc &AVariable) {
  static_assert(std::is_pointer_v<TFunc> && std::is_function_v<std::remove_pointer_t<TFunc>>);
  static_assert(sizeof(TFunc) == sizeof(void *));
  return {AName, &AVariable};
}

// Binds AEntries in order; the first missing name raises as
// BindFunctionAddress does, leaving the entries before it bound.
void BindEntryPoints(const std::string &ALibName, HMODULE AHandle,
                     std::span<const TEntryPoint> AEntries);
// Sets every variable of AEntries back to nullptr.
void ClearEntryPoints(std::span<const TEntryPoint> AEntries);

// Runs AProc in the main thread, the caller waiting, when called from another
// thread; directly in the main thread. A main thread that waits keeps serving
// such calls. Components raise their events through TEventSlot::Raise, which
// comes here when their TriggerEventInMainThread says so.
void CallInMainThread(const std::function<void()> &AProc);

// Folder of the running executable, with a trailing "/".
std::string ProgramFolder();
// Full path of the running executable ("" when it cannot be read).
std::string ProgramFileName();
// Size of the file in bytes, -1 when it does not exist or cannot be read.
int64_t FileSizeOnDisk(const std::string &APath);
// The part of AText before the first ASeparator (all of it when there is
// none); with ARemove, AText keeps only what follows the separator.
std::string SplitAt(std::string &AText, const std::string &ASeparator, bool ARemove);

bool FileExists(const std::string &APath);
bool DirectoryExists(const std::string &APath);
// APath with a trailing "/" when it is not empty and lacks one.
std::string IncludeTrailingPathDelimiter(const std::string &APath);

} // namespace ostrelix

// Entry-point tables are X-macro lists of (variable, exported symbol). The
// variable has the type of the C function of the installed headers.
#define OSTRELIX_DECLARE_ENTRY(var, sym) extern decltype(&::sym) var;
#define OSTRELIX_DEFINE_ENTRY(var, sym) decltype(&::sym) var = nullptr;
#define OSTRELIX_ENTRY_POINT(var, sym) ::ostrelix::EntryPoint(#sym, var),
