// Entry-point variables of the C run-time library (libc.so.6), bound by name
// when the loader opens it and cleared when it closes it. Read from any
// thread; written only by the thread that loads or unloads.
//
// Inside namespace ostrelix an unqualified strchr, fopen, ... in a file that
// includes this header reaches these variables, which are null until the
// library is loaded: only code that means to go through the bound run-time
// library includes it. _snprintf and _vsnprintf are bound to snprintf and
// vsnprintf. The C++ library overloads several of these names, so the types
// are spelt out instead of taken with decltype.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <type_traits>

#include "MyUtils.h"

#define OSTRELIX_MYUTIL_ENTRY_POINTS(X) \
  X(atoi, atoi, int (*)(const char *)) \
  X(fclose, fclose, int (*)(FILE *)) \
  X(ferror, ferror, int (*)(FILE *)) \
  X(fopen, fopen, FILE *(*)(const char *, const char *)) \
  X(fprintf, fprintf, int (*)(FILE *, const char *, ...)) \
  X(fread, fread, size_t (*)(void *, size_t, size_t, FILE *)) \
  X(fseek, fseek, int (*)(FILE *, long, int)) \
  X(ftell, ftell, long (*)(FILE *)) \
  X(fwrite, fwrite, size_t (*)(const void *, size_t, size_t, FILE *)) \
  X(_snprintf, snprintf, int (*)(char *, size_t, const char *, ...)) \
  X(sscanf, sscanf, int (*)(const char *, const char *, ...)) \
  X(strchr, strchr, char *(*)(const char *, int)) \
  X(strcmp, strcmp, int (*)(const char *, const char *)) \
  X(strcspn, strcspn, size_t (*)(const char *, const char *)) \
  X(strncmp, strncmp, int (*)(const char *, const char *, size_t)) \
  X(strrchr, strrchr, char *(*)(const char *, int)) \
  X(strstr, strstr, char *(*)(const char *, const char *)) \
  X(strtod, strtod, double (*)(const char *, char **)) \
  X(strtok, strtok, char *(*)(char *, const char *)) \
  X(strtol, strtol, long (*)(const char *, char **, int)) \
  X(vsprintf, vsprintf, int (*)(char *, const char *, va_list)) \
  X(_vsnprintf, vsnprintf, int (*)(char *, size_t, const char *, va_list))

namespace ostrelix {

#define OSTRELIX_DECLARE_TYPED_ENTRY(var, sym, ...) extern std::type_identity_t<__VA_ARGS__> var;
OSTRELIX_MYUTIL_ENTRY_POINTS(OSTRELIX_DECLARE_TYPED_ENTRY)
#undef OSTRELIX_DECLARE_TYPED_ENTRY

// Bind routine: raises Exception for the first missing mandatory name.
void FixupMyUtil(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixMyUtil();

} // namespace ostrelix
