// Loader and entry-point tables against the installed libraries. ctest runs
// every test in its own process, so each starts with nothing loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "foundation/AVCodecStubs.h"
#include "foundation/AVDeviceStubs.h"
#include "foundation/AVFilterStubs.h"
#include "foundation/AVFormatStubs.h"
#include "foundation/AVUtilStubs.h"
#include "foundation/FFLoad.h"
#include "foundation/MFXStubs.h"
#include "foundation/MyUtilStubs.h"
#include "foundation/SDL2Stubs.h"
#include "foundation/SoundTouchStubs.h"
#include "foundation/SwResampleStubs.h"
#include "foundation/SwScaleStubs.h"
#include "platform/Classes.h"

namespace ostrelix {
namespace {

// Library folder of 64-bit x86 Debian systems. Tests copy libavutil from here and compare mapped
// paths with it, so they need that layout.
const char *SystemLibDir = "/lib/x86_64-linux-gnu/";

// Names of bound / unbound variables of one list, for clear failure messages.
#define OSTRELIX_COLLECT_NULL(var, sym) \
  if (!var)                             \
    Null.push_back(#sym);
// Expanded once for each entry of a list macro, so the function using it must have a local vector
// named Set; the macro above needs one named Null.
#define OSTRELIX_COLLECT_SET(var, sym) \
  if (var)                             \
    Set.push_back(#sym);
// The myutil list hands over more arguments for each entry; they are dropped here so that the same
// null check serves it.
#define OSTRELIX_COLLECT_NULL_TYPED(var, sym, ...) OSTRELIX_COLLECT_NULL(var, sym)

// Returns the symbols whose variables are null, so an empty result means that every entry of these
// seven lists is bound. After an unload the result is the list of names that were cleared.
std::vector<std::string> UnboundDecoderEntries() {
  std::vector<std::string> Null;
  OSTRELIX_AVUTIL_ENTRY_POINTS(OSTRELIX_COLLECT_NULL)
  OSTRELIX_SWSCALE_ENTRY_POINTS(OSTRELIX_COLLECT_NULL)
  OSTRELIX_SWRESAMPLE_ENTRY_POINTS(OSTRELIX_COLLECT_NULL)
  OSTRELIX_AVCODEC_ENTRY_POINTS(OSTRELIX_COLLECT_NULL)
  OSTRELIX_AVFORMAT_ENTRY_POINTS(OSTRELIX_COLLECT_NULL)
  OSTRELIX_AVFILTER_ENTRY_POINTS(OSTRELIX_COLLECT_NULL)
  OSTRELIX_MYUTIL_ENTRY_POINTS(OSTRELIX_COLLECT_NULL_TYPED)
  return Null;
}

// The opposite check, for avutil alone: symbols whose variables are still set. It must be empty
// after an unload or a failed load, or a pointer into a closed library would be left behind.
std::vector<std::string> BoundAVUtilEntries() {
  std::vector<std::string> Set;
  OSTRELIX_AVUTIL_ENTRY_POINTS(OSTRELIX_COLLECT_SET)
  return Set;
}

// Asks the dynamic linker which file is really behind a handle, so that a copy in a test folder
// can be told from the system's library. A null handle or a failed query gives an empty string.
std::string MappedPath(HMODULE AHandle) {
  link_map *Map = nullptr;
  if (AHandle && dlinfo(AHandle, RTLD_DI_LINKMAP, &Map) == 0 && Map && Map->l_name)
    return Map->l_name;
  return {};
}

void CopyFile(const std::string &AFrom, const std::string &ATo) {
  test::WriteFile(ATo, test::ReadFile(AFrom));
}

class FFLoadTest : public ::testing::Test {
protected:
  // FFLoader is shared by all these tests. Names and folder are cleared after each one, or in a
  // run of the whole program in one process the next test would search where this one pointed.
  void TearDown() override {
    FFLoader.Unload(AllLibraries);
    for (int L = 0; L < LibraryCount; ++L)
      FFLoader.SetLibraryName(static_cast<TLibrary>(L), "");
    FFLoader.SetLibraryPath("");
  }
};

TEST_F(FFLoadTest, LoadSet_BindsEveryEntryPoint_WhenLibraryPathEmpty) {
  ASSERT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
  EXPECT_TRUE(FFLoader.Loaded(DecoderLibraries));
  EXPECT_EQ(UnboundDecoderEntries(), std::vector<std::string>{});
  // Debian's build lacks the optional names: they stay null and loading works.
  EXPECT_EQ(ff_guess_image2_codec, nullptr);
  EXPECT_EQ(std::string(MappedPath(FFLoader.Handle(avUtil))),
            std::string(SystemLibDir) + "libavutil.so.57");

  FFLoader.Unload(DecoderLibraries);
  EXPECT_FALSE(FFLoader.Loaded(avUtil));
  EXPECT_FALSE(FFLoader.Loaded(myUtil));
  EXPECT_EQ(UnboundDecoderEntries().size(),
            UnboundDecoderEntries().size()); // computed twice: must not crash
  EXPECT_EQ(BoundAVUtilEntries(), std::vector<std::string>{});
  EXPECT_EQ(av_log, nullptr);
  EXPECT_EQ(avformat_open_input, nullptr);
  // This strchr is the loader's variable, bound with myUtil from the C library, and not the C
  // function itself, whose address could not be null.
  EXPECT_EQ(strchr, nullptr);
}

TEST_F(FFLoadTest, Load_OpensCopyInLibraryPath_WhenFolderHoldsIt) {
  const std::string Folder = test::MakeTempFolder("libcopy");
  CopyFile(std::string(SystemLibDir) + "libavutil.so.57", Folder + "/libavutil.so.57");
  FFLoader.SetLibraryPath(Folder);
  ASSERT_TRUE(FFLoader.Load(avUtil)) << FFLoader.LastErrMsg();
  EXPECT_EQ(MappedPath(FFLoader.Handle(avUtil)), Folder + "/libavutil.so.57");
  // The C run-time library is a system library: never taken from the folder.
  CopyFile("/lib/x86_64-linux-gnu/libc.so.6", Folder + "/libc.so.6");
  // The copied libc is complete, so a search in the folder would find it and the mapped path would
  // show it.
  ASSERT_TRUE(FFLoader.Load(myUtil)) << FFLoader.LastErrMsg();
  EXPECT_NE(MappedPath(FFLoader.Handle(myUtil)), Folder + "/libc.so.6");
}

TEST_F(FFLoadTest, Load_FallsBackToSystemSearch_WhenFileNotInLibraryPath) {
  FFLoader.SetLibraryPath(test::MakeTempFolder("emptylib"));
  EXPECT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
  // Unloading between the steps leaves nothing open that could satisfy the next Load, so each one
  // has to search again.
  FFLoader.Unload(DecoderLibraries);
  FFLoader.SetLibraryPath("/no/such/folder");
  EXPECT_TRUE(FFLoader.Load(avUtil)) << FFLoader.LastErrMsg();
  FFLoader.Unload(avUtil);
  // Also for a name with a folder of its own.
  FFLoader.SetLibraryName(avUtil, "/no/such/dir/libavutil.so.57");
  // The fallback works because the last part of the name is one the system search can find. A name
  // such as libnothing.so.1 in a missing folder still fails, as the test for bad names shows.
  EXPECT_TRUE(FFLoader.Load(avUtil)) << FFLoader.LastErrMsg();
}

// An ELF header for a 32-bit x86 shared object: a real loader refuses it for
// its class before reading anything else.
std::string Elf32Header() {
  // 52 bytes is the full size of a 32-bit ELF header. The fields are little-endian, so setting the
  // low byte of each is enough, and the zeros left over mean no program or section headers.
  std::string H(52, '\0');
  const unsigned char Ident[] = {0x7f, 'E', 'L', 'F', 1 /*32-bit*/, 1 /*LE*/, 1 /*version*/};
  std::copy(std::begin(Ident), std::end(Ident), H.begin());
  H[16] = 3; // ET_DYN
  H[18] = 3; // EM_386
  H[20] = 1; // EV_CURRENT
  // The header's own size field, equal to the length of the string.
  H[40] = 52;
  return H;
}

TEST_F(FFLoadTest, Load_FailsWithErrorEight_WhenFileIsNotALoadableLibrary) {
  struct TCase {
    const char *Tag;
    std::string Content;
  };
  const TCase Cases[] = {{"text", "this is not a shared object\n"}, {"elf32", Elf32Header()}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Tag);
    const std::string Folder = test::MakeTempFolder(C.Tag);
    // The file has the name the loader looks for. Unlike a missing file, one that is present but
    // unusable ends the search: falling back to the system's libavutil would make the Load below
    // succeed.
    test::WriteFile(Folder + "/libavutil.so.57", C.Content);
    FFLoader.SetLibraryPath(Folder);
    EXPECT_FALSE(FFLoader.Load(avUtil));
    EXPECT_FALSE(FFLoader.Loaded(avUtil));
    // Code 8 is reported for a file that is there but cannot be loaded; a file that is not found
    // gives code 2 in the tests further down.
    const std::string Prefix = "Load library " + Folder + "/libavutil.so.57 error(#8): ";
    EXPECT_EQ(FFLoader.LastErrMsg().substr(0, Prefix.size()), Prefix) << FFLoader.LastErrMsg();
    // The reason must follow the prefix, and it must not end with a full stop.
    EXPECT_GT(FFLoader.LastErrMsg().size(), Prefix.size());
    EXPECT_NE(FFLoader.LastErrMsg().back(), '.');
  }
}

TEST_F(FFLoadTest, Load_NamesFirstMissingFunction_WhenMandatoryNameAbsent) {
  const std::string Folder = std::string(OSTRELIX_BINARY_DIR) + "/fakelibs/partial";
  // Without the library in this folder the loader would fall back to the system's libavutil, and
  // the test would no longer exercise a missing function.
  ASSERT_TRUE(FileExists(Folder + "/libavutil.so.57"));
  FFLoader.SetLibraryPath(Folder);
  EXPECT_FALSE(FFLoader.Load(DecoderLibraries));
  // The message gives the function and the bare file name, without the folder; the dynamic
  // linker's own text follows.
  const std::string Prefix = "Load function av_bprint_finalize@libavutil.so.57 error: ";
  EXPECT_EQ(FFLoader.LastErrMsg().substr(0, Prefix.size()), Prefix) << FFLoader.LastErrMsg();
  EXPECT_NE(FFLoader.LastErrMsg().find("undefined symbol"), std::string::npos);
  // The partly bound variables are cleared again and nothing stays open.
  EXPECT_EQ(BoundAVUtilEntries(), std::vector<std::string>{});
  EXPECT_EQ(FFLoader.Handle(avUtil), nullptr);
  EXPECT_FALSE(FFLoader.Loaded(avUtil));
}

TEST_F(FFLoadTest, LoadSet_UnloadsEarlierMembers_WhenALaterMemberFails) {
  ASSERT_TRUE(FFLoader.Load(avUtil));
  // avDevice belongs to the encoder set, so this one name that cannot be found makes the whole
  // Load fail.
  FFLoader.SetLibraryName(avDevice, "libavdevice-does-not-exist.so.59");
  EXPECT_FALSE(FFLoader.Load(EncoderLibraries));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with this text.
  EXPECT_EQ(FFLoader.LastErrMsg().rfind(
                "Load library libavdevice-does-not-exist.so.59 error(#2): ", 0),
            0u)
      << FFLoader.LastErrMsg();
  // All or nothing, also for avutil which was loaded before the call.
  for (int L = 0; L < LibraryCount; ++L)
    EXPECT_FALSE(FFLoader.Loaded(static_cast<TLibrary>(L))) << L;
  EXPECT_EQ(av_log, nullptr);
}

TEST_F(FFLoadTest, SetLibraryName_ClosesLoadedLibrary_AndNextLoadOpensNewName) {
  ASSERT_TRUE(FFLoader.Load(avUtil));
  const std::string Folder = test::MakeTempFolder("renamed");
  CopyFile(std::string(SystemLibDir) + "libavutil.so.57", Folder + "/my-avutil.so");
  // A new name takes effect at once: the open library is closed and its variables become null
  // before any Load, so entry points must not be called between the two.
  FFLoader.SetLibraryName(avUtil, Folder + "/my-avutil.so");
  EXPECT_FALSE(FFLoader.Loaded(avUtil));
  EXPECT_EQ(av_log, nullptr);
  EXPECT_EQ(FFLoader.GetLibraryName(avUtil), Folder + "/my-avutil.so");
  // A name with its own folder wins over LibraryPath.
  FFLoader.SetLibraryPath("/no/such/folder");
  ASSERT_TRUE(FFLoader.Load(avUtil)) << FFLoader.LastErrMsg();
  EXPECT_EQ(MappedPath(FFLoader.Handle(avUtil)), Folder + "/my-avutil.so");
}

TEST_F(FFLoadTest, Load_ReportsClearError_ForBadNames) {
  struct TCase {
    const char *Name;
    std::string ExpectedStart;
  };
  // The first two files do not exist, which gives code 2. /tmp exists but is a folder, so the test
  // fixes only the start of its message and leaves the code open.
  const TCase Cases[] = {
      {"/no/such/dir/libnothing.so.1", "Load library /no/such/dir/libnothing.so.1 error(#2): "},
      {"libnothing-here.so.1", "Load library libnothing-here.so.1 error(#2): "},
      {"/tmp", "Load library /tmp error(#"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    FFLoader.SetLibraryName(avUtil, C.Name);
    EXPECT_FALSE(FFLoader.Load(avUtil));
    EXPECT_EQ(FFLoader.LastErrMsg().rfind(C.ExpectedStart, 0), 0u) << FFLoader.LastErrMsg();
  }
  int Code = 0;
  std::string Text;
  // Called directly, the function returns null on failure and leaves the code in its third
  // argument, here 2 as for a file that is not found.
  EXPECT_EQ(LoadLibraryFrom("", "", Code, Text), nullptr);
  EXPECT_EQ(Code, 2);
}

TEST_F(FFLoadTest, CheckLibAV_RaisesForFirstLibraryNotLoaded) {
  // avFilter and myUtil are left out as well as avFormat, yet the exception names just avformat:
  // the check stops at the first library that is not loaded.
  ASSERT_TRUE(FFLoader.Load(TLibraries{avUtil, swScale, swResample, avCodec}));
  try {
    FFLoader.CheckLibAV(DecoderLibraries);
    FAIL() << "no exception";
  } catch (const Exception &E) {
    EXPECT_STREQ(E.what(), "Library avformat not loaded.");
  }
  // An empty set passes here, while Load, Loaded and Unload fail an assertion on it.
  EXPECT_NO_THROW(FFLoader.CheckLibAV(TLibraries{}));
  EXPECT_NO_THROW(FFLoader.CheckLibAV(TLibraries{avUtil, avCodec}));
}

TEST_F(FFLoadTest, SetForms_FailAssertion_WhenSetEmpty) {
  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the braced list needs a single one.
  for (auto Call : {+[] { FFLoader.Load(TLibraries{}); }, +[] { FFLoader.Loaded(TLibraries{}); },
                    +[] { FFLoader.Unload(TLibraries{}); }}) {
    try {
      Call();
      ADD_FAILURE() << "no assertion";
    } catch (const EAssertionFailed &E) {
      // The text is matched only up to the line number, so edits to FFLoad.cpp do not break the
      // test.
      EXPECT_NE(std::string(E.what()).find("Assertion failure (FFLoad.cpp, line "),
                std::string::npos)
          << E.what();
    }
  }
}

TEST_F(FFLoadTest, Load_BindsPlayerAndOptionalLibraries) {
  ASSERT_TRUE(FFLoader.Load(PlayerLibraries)) << FFLoader.LastErrMsg();
  EXPECT_NE(SDL_Init, nullptr);
  EXPECT_NE(avdevice_register_all, nullptr);
  ASSERT_TRUE(FFLoader.Load(libSoundTouch)) << FFLoader.LastErrMsg();
  EXPECT_NE(soundtouch_putSamples_i16, nullptr);
  // The version is filled in by loading and goes back to 0 on unload, so it can also tell whether
  // the library is there.
  EXPECT_GT(SoundTouchVersionId, 0);
  ASSERT_TRUE(FFLoader.Load(libMFX)) << FFLoader.LastErrMsg();
  EXPECT_NE(MFXInit, nullptr);
  FFLoader.Unload(AllLibraries);
  EXPECT_EQ(SoundTouchVersionId, 0);
  EXPECT_EQ(SDL_Init, nullptr);
  EXPECT_EQ(MFXInit, nullptr);
}

TEST_F(FFLoadTest, Load_ReloadsAfterUnload_WithWorkingEntryPoints) {
  // Reloading runs the after-bind work again (network init, device
  // registration); the libraries must be usable each time.
  for (int Round = 0; Round < 3; ++Round) {
    ASSERT_TRUE(FFLoader.Load(EncoderLibraries)) << FFLoader.LastErrMsg();
    // lavfi is an input device of libavdevice, so it is found only when the devices have been
    // registered after binding.
    EXPECT_NE(av_find_input_format("lavfi"), nullptr) << "devices registered";
    // Calls through the newly bound pointers; one left over from the round before would point into
    // a library that has been closed.
    AVFormatContext *Ctx = avformat_alloc_context();
    ASSERT_NE(Ctx, nullptr);
    avformat_free_context(Ctx);
    FFLoader.Unload(EncoderLibraries);
  }
}

} // namespace
} // namespace ostrelix

namespace ostrelix {
namespace {

TEST(CheckMajorVersionTest, RefusesOtherMajorVersion) {
  // FFmpeg packs a version as major, minor and micro in 16, 8 and 8 bits. 57.28.100 becomes
  // 3742820, and shifting that right by 16 gives 57 again, so minor and micro do not matter. 58
  // shifted left by 16 gives major 58 and is refused.
  EXPECT_NO_THROW(CheckMajorVersion("libavutil.so.57", (57u << 16) | (28u << 8) | 100u, 57));
  try {
    CheckMajorVersion("libavutil.so.57", 58u << 16, 57);
    FAIL() << "no exception";
  } catch (const Exception &E) {
    EXPECT_STREQ(E.what(), "Library libavutil.so.57 has major version 58, but version 57 is required");
  }
}

} // namespace
} // namespace ostrelix
