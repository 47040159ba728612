/*
 * Wraps the operating system's calls for shared libraries, files and paths. A library passes
 * through here in order: LoadLibraryFrom opens it and sorts a failure into a small set of codes,
 * the bind routines turn exported names into function pointers, and ClearEntryPoints resets those
 * pointers before FreeLibrary closes the handle. Opening reports failure by return value, while
 * binding throws for a missing mandatory name. The file helpers answer with false, -1 or an empty
 * string instead of throwing.
 */
#include "MyUtils.h"

#include <cinttypes>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform/Classes.h"
#include "../platform/Threads.h"

namespace ostrelix {

namespace {

// True when APath is a shared object this process could map: an ELF file of
// our class and machine. Used to tell "bad format" (8) from other failures.
bool IsLoadableElf(const std::string &APath) {
  int Fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0)
    return false;
  Elf64_Ehdr Header{};
  ssize_t Got = ::read(Fd, &Header, sizeof(Header));
  ::close(Fd);
  // A file shorter than one ELF header counts as not loadable.
  if (Got != static_cast<ssize_t>(sizeof(Header)))
    return false;
  return std::memcmp(Header.e_ident, ELFMAG, SELFMAG) == 0 &&
         Header.e_ident[EI_CLASS] == ELFCLASS64 && Header.e_machine == EM_X86_64;
}

} // namespace

bool FileExists(const std::string &APath) {
  // stat follows symbolic links, so a library name that links to a versioned regular file counts
  // as existing.
  struct stat St {};
  return !APath.empty() && ::stat(APath.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool DirectoryExists(const std::string &APath) {
  struct stat St {};
  return !APath.empty() && ::stat(APath.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::string IncludeTrailingPathDelimiter(const std::string &APath) {
  if (APath.empty() || APath.back() == '/')
    return APath;
  return APath + "/";
}

HMODULE LoadLibraryFrom(const std::string &AFolder, const std::string &AFile, int &AErrorCode,
                        std::string &AErrorText) {
  AErrorCode = 0;
  AErrorText.clear();
  std::string Target = AFile;
  bool FromFolder = false;
  // A file missing from the folder is no error yet: Target stays the bare name and dlopen searches
  // for it.
  if (!AFolder.empty() && FileExists(IncludeTrailingPathDelimiter(AFolder) + AFile)) {
    Target = IncludeTrailingPathDelimiter(AFolder) + AFile;
    FromFolder = true;
  }
  if (Target.empty()) {
    AErrorCode = 2;
    AErrorText = "empty library name";
    return nullptr;
  }
  // Discards an older error, so that the text read after dlopen belongs to this call.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here and not at a first call later; RTLD_LOCAL keeps
  // the library's symbols from resolving references in libraries opened afterwards.
  HMODULE Handle = ::dlopen(Target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle)
    return Handle;
  const char *Err = dlerror();
  AErrorText = Err ? Err : "unknown error";
  // The file is known to exist in this case, so its header decides: a proper library with a
  // missing dependency gives 126, a text file gives 8.
  if (FromFolder)
    AErrorCode = IsLoadableElf(Target) ? 126 : 8;
  else
    AErrorCode = (AErrorText.find("No such file") != std::string::npos) ? 2 : 126;
  // A bare name that the search found but could not map is a format problem
  // too when dlopen says so.
  if (!FromFolder && AErrorText.find("wrong ELF class") != std::string::npos)
    AErrorCode = 8;
  // Applies to both ways of opening. The text may concern a dependency, so a library whose own
  // header is fine can still end with 8.
  if (AErrorText.find("invalid ELF header") != std::string::npos ||
      AErrorText.find("file too short") != std::string::npos)
    AErrorCode = 8;
  return nullptr;
}

void FreeLibrary(HMODULE AHandle) {
  if (AHandle)
    ::dlclose(AHandle);
}

namespace {

void *ResolveEntry(const std::string &ALibName, HMODULE AHandle, const char *AFunctionName,
                   bool AOptional) {
  dlerror();
  void *Address = AHandle ? ::dlsym(AHandle, AFunctionName) : nullptr;
  if (Address || AOptional)
    return Address;
  const char *Err = dlerror();
  // With a null handle dlsym is not called and dlerror has nothing to tell, so the fixed text is
  // used.
  std::string Text = Err ? Err : "The specified procedure could not be found";
  throw Exception(Format("Load function %s@%s error: %s", AFunctionName, ALibName.c_str(),
                         Text.c_str()));
}

} // namespace

void BindFunctionAddress(const std::string &ALibName, HMODULE AHandle,
                         const std::string &AFunctionName, void *&AEntry, bool AOptional) {
  AEntry = nullptr; // stays so when the name cannot be resolved
  AEntry = ResolveEntry(ALibName, AHandle, AFunctionName.c_str(), AOptional);
}

void BindEntryPoints(const std::string &ALibName, HMODULE AHandle,
                     std::span<const TEntryPoint> AEntries) {
  for (const TEntryPoint &Entry : AEntries) {
    void *Address = ResolveEntry(ALibName, AHandle, Entry.Name, false);
    // The variables have different function-pointer types behind a void pointer; copying the bytes
    // avoids writing through a wrong type. EntryPoint asserts that the sizes match.
    std::memcpy(Entry.Variable, &Address, sizeof(Address));
  }
}

void ClearEntryPoints(std::span<const TEntryPoint> AEntries) {
  void *const Null = nullptr;
  for (const TEntryPoint &Entry : AEntries)
    std::memcpy(Entry.Variable, &Null, sizeof(Null));
}

void CallInMainThread(const std::function<void()> &AProc) { Synchronize(AProc); }

std::string ProgramFileName() {
  char Buffer[PATH_MAX];
  ssize_t Len = ::readlink("/proc/self/exe", Buffer, sizeof(Buffer) - 1);
  if (Len <= 0)
    return std::string();
  // readlink adds no terminating zero, so the length it returned bounds the string.
  return std::string(Buffer, static_cast<size_t>(Len));
}

std::string ProgramFolder() {
  const std::string Path = ProgramFileName();
  if (Path.empty())
    return "./";
  // Keeps the slash: "/opt/app/player" gives "/opt/app/".
  return Path.substr(0, Path.rfind('/') + 1);
}

int64_t FileSizeOnDisk(const std::string &APath) {
  struct stat St {};
  if (APath.empty() || ::stat(APath.c_str(), &St) != 0 || !S_ISREG(St.st_mode))
    return -1;
  return static_cast<int64_t>(St.st_size);
}

std::string SplitAt(std::string &AText, const std::string &ASeparator, bool ARemove) {
  // find would match an empty separator at position 0 and remove nothing, so a loop that splits
  // until the text is used up would never end; it is treated as not found.
  const size_t Pos = ASeparator.empty() ? std::string::npos : AText.find(ASeparator);
  if (Pos == std::string::npos) {
    std::string Whole = AText;
    if (ARemove)
      AText.clear();
    return Whole;
  }
  std::string Head = AText.substr(0, Pos);
  // Splitting "a=b=c" at "=" returns "a" and leaves "b=c".
  if (ARemove)
    AText.erase(0, Pos + ASeparator.size());
  return Head;
}

} // namespace ostrelix
