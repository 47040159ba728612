/*
 * Holds memory and file streams to one contract by running the same parameterized tests on both,
 * then covers what is particular to each: open modes, pipes, loading and resizing. The last tests
 * cover the registry, where a stream's number leads back to its pointer through a TStreamLease
 * only while the stream is registered and alive. A lease also holds up destruction in another
 * thread until it ends. Tests that need a file work in a folder from MakeTempFolder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "platform/Streams.h"

namespace ostrelix {
namespace {

using test::MakeTempFolder;

// Reads from the current position, so callers rewind first if they want everything. The loop ends
// on 0 and on -1 alike, so a failed read looks like the end. A text of 19 bytes arrives as 7, 7
// and 5, and each piece is appended by its returned count.
std::string ReadAll(TStream &AStream) {
  std::string Text;
  char Chunk[7]; // small, so that reads are split
  for (int64_t N; (N = AStream.Read(Chunk, sizeof(Chunk))) > 0;)
    Text.append(Chunk, static_cast<size_t>(N));
  return Text;
}

// A name for the test suffix and a factory, so that each test starts with a fresh, empty stream.
struct TStreamKind {
  const char *Name;
  std::function<std::unique_ptr<TStream>(const std::string &AFolder)> Make;
};

class StreamKindTest : public ::testing::TestWithParam<TStreamKind> {};

TEST_P(StreamKindTest, ReadWriteSeekSize_AgreeWithAReference_WhenBytesAreOverwrittenAndAppended) {
  auto Stream = GetParam().Make(MakeTempFolder("streams"));
  std::string Reference = "0123456789abcdef";
  ASSERT_EQ(Stream->Write(Reference.data(), 16), 16);
  EXPECT_EQ(Stream->Size(), 16);
  EXPECT_EQ(Stream->Position(), 16);

  // Overwriting in the middle must not move the end: the text becomes "0123XY6789abcdef", still 16
  // bytes.
  EXPECT_EQ(Stream->Seek(4, soBeginning), 4);
  ASSERT_EQ(Stream->Write("XY", 2), 2);
  Reference.replace(4, 2, "XY");
  // This write straddles the end: from 13, three bytes replace "def" and three are appended,
  // giving size 19. The position is then 19, so going back 2 lands on 17.
  EXPECT_EQ(Stream->Seek(-3, soEnd), 13);
  ASSERT_EQ(Stream->Write("tail++", 6), 6);
  Reference = Reference.substr(0, 13) + "tail++";
  EXPECT_EQ(Stream->Seek(-2, soCurrent), 17);
  EXPECT_EQ(Stream->Size(), static_cast<int64_t>(Reference.size()));
  EXPECT_EQ(Stream->Position(), 17) << "Size keeps the position";

  ASSERT_TRUE(Stream->SetPosition(0));
  EXPECT_EQ(ReadAll(*Stream), Reference);
  char Byte = 0;
  EXPECT_EQ(Stream->Read(&Byte, 1), 0) << "a read at the end gives nothing";
  EXPECT_TRUE(Stream->CanSeek());
}

TEST_P(StreamKindTest, Seek_Fails_WhenTheTargetIsBeforeTheStart) {
  auto Stream = GetParam().Make(MakeTempFolder("streams"));
  ASSERT_EQ(Stream->Write("abc", 3), 3);
  // With 3 bytes, 4 back from the end is offset -1, which is refused.
  EXPECT_EQ(Stream->Seek(-4, soEnd), -1);
  EXPECT_EQ(Stream->Seek(-1, soBeginning), -1);
}

TEST_P(StreamKindTest, Write_FillsTheGapWithZeros_WhenPositionedPastTheEnd) {
  auto Stream = GetParam().Make(MakeTempFolder("streams"));
  ASSERT_EQ(Stream->Write("ab", 2), 2);
  // Seeking past the end is allowed; the gap is filled once something is written. Offsets 2 to 4
  // become zero and "z" lands at 5. The expected string needs its explicit length, or it would
  // stop at the first zero.
  EXPECT_EQ(Stream->Seek(5, soBeginning), 5);
  ASSERT_EQ(Stream->Write("z", 1), 1);
  ASSERT_TRUE(Stream->SetPosition(0));
  EXPECT_EQ(ReadAll(*Stream), std::string("ab\0\0\0z", 6));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamKindTest,
                         ::testing::Values(TStreamKind{"Memory",
                                                       [](const std::string &) {
                                                         return std::make_unique<TMemoryStream>();
                                                       }},
                                           TStreamKind{"File",
                                                       [](const std::string &AFolder) {
                                                         return std::make_unique<TFileStream>(
                                                             AFolder + "/data.bin", fmCreate);
                                                       }}),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

TEST(FileStreamTest, Constructor_RaisesWithTheFileName_WhenTheFileDoesNotExist) {
  const std::string Path = MakeTempFolder("streams") + "/missing.bin";
  // None of these modes may create the file. ADD_FAILURE lets the remaining modes run, where FAIL
  // would leave the test.
  for (TFileMode Mode : {fmOpenRead, fmOpenWrite, fmOpenReadWrite}) {
    try {
      TFileStream Stream(Path, Mode);
      ADD_FAILURE() << "opened a missing file in mode " << Mode;
    } catch (const EFOpenError &E) {
      EXPECT_NE(std::string(E.what()).find("Cannot open file \"" + Path + "\""), std::string::npos)
          << E.what();
    }
  }
}

TEST(FileStreamTest, Modes_KeepTruncateOrRefuseContent_AsEachModeSays) {
  // The blocks below share this file and build on each other in order; each stream is closed by
  // its scope before the next one opens.
  const std::string Path = MakeTempFolder("streams") + "/modes.bin";
  { TFileStream(Path, fmCreate).Write("hello world", 11); }
  {
    TFileStream Reader(Path, fmOpenRead);
    EXPECT_EQ(Reader.Write("x", 1), -1) << "a read-only stream refuses writes";
    EXPECT_EQ(ReadAll(Reader), "hello world");
  }
  {
    // Opening for writing starts at offset 0 without truncating, so one byte turns "hello world"
    // into "Jello world", as the next block reads back.
    TFileStream Writer(Path, fmOpenWrite);
    EXPECT_EQ(Writer.Write("J", 1), 1);
    char Byte;
    EXPECT_EQ(Writer.Read(&Byte, 1), -1) << "a write-only stream refuses reads";
  }
  {
    TFileStream Both(Path, fmOpenReadWrite);
    EXPECT_EQ(Both.Size(), 11) << "opening for read and write keeps the content";
    EXPECT_EQ(ReadAll(Both), "Jello world");
  }
  {
    TFileStream Created(Path, fmCreate);
    EXPECT_EQ(Created.Size(), 0) << "creating truncates";
  }
}

TEST(FileStreamTest, CanSeek_IsFalseAndSizeUnknown_WhenTheFileIsAPipe) {
  int Fds[2];
  ASSERT_EQ(pipe(Fds), 0);
  {
    // Opened through /proc while the write end is still open, since opening a pipe for reading
    // waits for a writer. The stream gets a descriptor of its own, and Fds[0] is closed
    // separately.
    TFileStream Reader("/proc/self/fd/" + std::to_string(Fds[0]), fmOpenRead);
    ASSERT_EQ(write(Fds[1], "piped", 5), 5);
    // Without this close, ReadAll would get its 5 bytes and then block waiting for more instead of
    // seeing the end.
    close(Fds[1]);
    EXPECT_FALSE(Reader.CanSeek());
    EXPECT_EQ(Reader.Size(), -1);
    EXPECT_EQ(ReadAll(Reader), "piped");
  }
  close(Fds[0]);
}

TEST(MemoryStreamTest, LoadFromFile_ReplacesContentAndRewinds_WhenTheFileExists) {
  const std::string Path = MakeTempFolder("streams") + "/load.bin";
  // The pattern runs through all 256 byte values, zero included, so the content cannot pass as
  // text that ends at a zero.
  std::string Big(200000, '\0');
  for (size_t I = 0; I < Big.size(); ++I)
    Big[I] = static_cast<char>(I * 7);
  test::WriteFile(Path, Big);
  TMemoryStream Stream;
  // Leaves old content and position 3 behind, so that both the replacement and the rewind show.
  Stream.Write("old", 3);
  Stream.LoadFromFile(Path);
  EXPECT_EQ(Stream.Position(), 0);
  ASSERT_EQ(Stream.Size(), static_cast<int64_t>(Big.size()));
  EXPECT_EQ(std::memcmp(Stream.Memory(), Big.data(), Big.size()), 0);
  EXPECT_THROW(Stream.LoadFromFile(Path + ".missing"), EFOpenError);
}

TEST(MemoryStreamTest, SetSize_TruncatesAndGrowsWithZeros_KeepingThePosition) {
  TMemoryStream Stream;
  Stream.Write("abcdef", 6);
  Stream.SetSize(2);
  EXPECT_EQ(Stream.Position(), 6);
  char Byte;
  EXPECT_EQ(Stream.Read(&Byte, 1), 0) << "a position past the end reads nothing";
  // Growing again must give zeros, not the "cd" that was cut off before.
  Stream.SetSize(4);
  Stream.SetPosition(0);
  EXPECT_EQ(ReadAll(Stream), std::string("ab\0\0", 4));
  // Unlike SetSize, Clear also resets the position.
  Stream.Clear();
  EXPECT_EQ(Stream.Size(), 0);
  EXPECT_EQ(Stream.Position(), 0);
}

// ---- Registry ----

TEST(StreamRegistryTest, Lease_FindsOnlyLiveRegisteredStreams) {
  auto Stream = std::make_unique<TMemoryStream>();
  // A number can be had before registration, but a lease on it finds nothing yet.
  const int64_t Number = StreamNumber(Stream.get());
  EXPECT_EQ(TStreamLease(Number).Stream(), nullptr) << "not handed in yet";
  RegisterStream(Stream.get());
  // Registering twice is harmless: one destruction still ends the registration.
  RegisterStream(Stream.get());
  // The lease is a temporary that ends with this statement, so none is held when the stream is
  // destroyed below.
  EXPECT_EQ(TStreamLease(Number).Stream(), Stream.get());
  EXPECT_EQ(TStreamLease(Number + 8).Stream(), nullptr) << "a forged number";
  Stream.reset();
  EXPECT_FALSE(IsStreamRegistered(Number));
  EXPECT_EQ(TStreamLease(Number).Stream(), nullptr) << "a stale number";
}

TEST(StreamRegistryTest, Unregister_WaitsForTheLeaseInUse_WhenTheStreamIsDestroyedMeanwhile) {
  auto *Stream = new TMemoryStream;
  Stream->Write("payload", 7);
  RegisterStream(Stream);
  const int64_t Number = StreamNumber(Stream);
  std::atomic<bool> Destroyed{false};
  std::atomic<bool> DestroyedWhileLeased{false};
  // Declared outside the block because it is joined after the lease has ended; joining inside
  // would wait for a delete that itself waits for the lease.
  std::thread Destroyer;
  {
    TStreamLease Lease(Number);
    ASSERT_NE(Lease.Stream(), nullptr);
    Destroyer = std::thread([&] {
      delete Stream;
      // Set only once the destructor has returned, so seeing it true during the loop means that
      // the delete did not wait for the lease.
      Destroyed = true;
    });
    // Work on the stream while the destroyer is (or will be) blocked.
    for (int I = 0; I < 1000; ++I) {
      // Each round rereads all 7 bytes of "payload" from the start, and the yield gives the
      // destroyer chances to run in between.
      Lease.Stream()->SetPosition(0);
      char Text[7];
      if (Lease.Stream()->Read(Text, 7) != 7 || Destroyed)
        DestroyedWhileLeased = true;
      std::this_thread::yield();
    }
  }
  Destroyer.join();
  EXPECT_FALSE(DestroyedWhileLeased);
  EXPECT_TRUE(Destroyed);
  EXPECT_EQ(TStreamLease(Number).Stream(), nullptr);
}

} // namespace
} // namespace ostrelix
