// Building the encoder's task list: the misuse texts, failed inputs and
// outputs, released slots, hook option spelling, application streams,
// attached decoders and the property rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "EncoderTestSupport.h"
#include "platform/Streams.h"

namespace ostrelix::test {
namespace {

// The tests build task lists from small fixtures, call the encoder in allowed and forbidden states
// and check the answer. Misuse of the list's state raises an exception with a fixed text, while a
// bad input, option or released slot gives a negative result and leaves its text in LastErrMsg. A
// finished run keeps the list locked until ClearTasks, so tests that run and then edit must clear
// first.
class EncoderTasksTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    Dir = MakeTempFolder("enc_tasks");
  }
  std::string Dir;
};

TEST_F(EncoderTasksTest, AddTask_RaisesLibrariesNotLoaded_WhenLibrariesAreNotLoaded) {
  TFFEncoder Encoder;
  // The encoder already exists at this point, so the check has to look at the libraries on each
  // call and not only at construction.
  FFLoader.Unload(EncoderLibraries);
  ASSERT_FALSE(Encoder.AVLibLoaded());
  try {
    Encoder.AddTask(OneSecondMp4Fixture());
    ADD_FAILURE() << "AddTask did not raise";
  } catch (const Exception &E) {
    EXPECT_STREQ(E.what(), "FFmpeg libraries not loaded.");
  }
  // The same encoder object must work again after loading, without being created anew.
  EXPECT_TRUE(Encoder.LoadAVLib(""));
  EXPECT_TRUE(Encoder.AVLibLoaded());
  EXPECT_GE(Encoder.AddTask(OneSecondMp4Fixture()), 0) << Encoder.LastErrMsg();
}

TEST_F(EncoderTasksTest, AddTask_ReturnsNegativeAndKeepsList_WhenInputCannotBeOpened) {
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  EXPECT_LT(Encoder.AddTask(Dir + "/missing.mp4"), 0);
  // The failed call leaves no empty slot behind, so the next task would still get index 1.
  EXPECT_EQ(Encoder.TasksCount(), 1);
  EXPECT_NE(Encoder.LastErrMsg().find("missing.mp4"), std::string::npos) << Encoder.LastErrMsg();
}

TEST_F(EncoderTasksTest, SetOutput_ReturnsNegativeWithText_WhenOptionIsUnknown) {
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  EXPECT_LT(Encoder.SetOutput(0, Dir + "/bad.mp4", "-no_such_option 1"), 0);
  EXPECT_NE(Encoder.LastErrMsg().find("no_such_option"), std::string::npos) << Encoder.LastErrMsg();
  // A failed output leaves the task usable.
  EXPECT_EQ(Encoder.SetOutput(0, Dir + "/good.mp4", "-c copy"), 0) << Encoder.LastErrMsg();
}

TEST_F(EncoderTasksTest, Operations_RaiseCannotWhileWorking_AfterRunUntilClearTasks) {
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/out.mp4", "-c copy"), 0);
  Encoder.Start(0);
  // Start(0) has returned and the run is over, yet the encoder still counts as working. Both flags
  // are true together until ClearTasks resets the first.
  ASSERT_TRUE(Encoder.Working());
  ASSERT_TRUE(Encoder.Terminated());
  const std::string Input = OneSecondMp4Fixture();
  // The indices used are valid ones, so it is the state of the list that has to reject each call.
  // Start reports itself as StartTask in its text.
  const struct {
    const char *Text;
    std::function<void()> Call;
  } Cases[] = {
      {"Cannot AddTask while working.", [&] { Encoder.AddTask(Input); }},
      {"Cannot AddInput while working.", [&] { Encoder.AddInput(0, Input); }},
      {"Cannot SetOutput while working.", [&] { Encoder.SetOutput(0, Dir + "/x.mp4"); }},
      {"Cannot RemoveTask while working.", [&] { Encoder.RemoveTask(0); }},
      {"Cannot Exchange while working.", [&] { Encoder.Exchange(0, 0); }},
      {"Cannot StartTask while working.", [&] { Encoder.Start(1); }},
  };
  for (const auto &Case : Cases) {
    try {
      Case.Call();
      // Does not end the test, so the remaining calls are still tried after one that failed to
      // raise.
      ADD_FAILURE() << "no exception for " << Case.Text;
    } catch (const Exception &E) {
      EXPECT_STREQ(E.what(), Case.Text);
    }
  }
  Encoder.ClearTasks();
  EXPECT_FALSE(Encoder.Working());
  EXPECT_EQ(Encoder.TasksCount(), 0);
  EXPECT_EQ(Encoder.AddTask(Input), 0) << Encoder.LastErrMsg();
}

TEST_F(EncoderTasksTest, ClearTasks_Raises_WhileThreadedRunGoesOn) {
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  ASSERT_EQ(Encoder.AddTask(ThreeSecondMp4Fixture(), "-re"), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/out.mp4", "-c copy"), 0);
  // The three-second input is read at its own pace, so the run is still going when ClearTasks is
  // called right after this.
  Encoder.Start(1);
  try {
    Encoder.ClearTasks();
    ADD_FAILURE() << "ClearTasks did not raise";
  } catch (const Exception &E) {
    EXPECT_STREQ(E.what(), "Cannot ClearTasks while working.");
  }
  Encoder.Stop(true);
  // Serves the terminate events still queued for the main thread; the list can be cleared once the
  // final one has come.
  Run.WaitForFinal();
  EXPECT_NO_THROW(Encoder.ClearTasks());
}

TEST_F(EncoderTasksTest, SetOutput_EnablesHookAndAcceptsOption_WhenSpelledInLowerCase) {
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  // The table knows the option only in its own spelling: the open succeeds
  // only when the text reached it respelled.
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/out.mp4", "-vn -c:a copy -videooutputhook"), 0)
      << Encoder.LastErrMsg();
  const TOutputOptions Options = Encoder.OutputOptions(0, 0);
  // Only the hook named in the options is switched on; its neighbours must stay off.
  EXPECT_TRUE(Options.VideoOutputHook);
  EXPECT_FALSE(Options.VideoInputHook);
  EXPECT_FALSE(Options.AudioOutputHook);
  EXPECT_EQ(Options.FileName, Dir + "/out.mp4");
  // The options name no pixel depth, so this is the value the field has by default.
  EXPECT_EQ(Options.VideoHookBitsPixel, 32);
}

TEST_F(EncoderTasksTest, AutoReleaseTask_EmptiesSlotAndAddInputFails_AfterTerminate) {
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  Encoder.SetAutoReleaseTask(true);
  for (int I = 0; I < 2; ++I) {
    ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), I);
    ASSERT_EQ(Encoder.SetOutput(I, Dir + "/out" + std::to_string(I) + ".mp4", "-c copy"), 0);
  }
  Encoder.Start(2);
  Run.WaitForFinal();
  EXPECT_EQ(Encoder.TasksCount(), 2); // slots keep their places
  for (int I = 0; I < 2; ++I) {
    EXPECT_EQ(Encoder.FFmpegs(I), nullptr);
    // An empty slot answers -1, which tells it apart from a task that has no inputs and would
    // count 0.
    EXPECT_EQ(Encoder.InputCount(I), -1);
    EXPECT_EQ(Encoder.InputFiles(I, 0), nullptr);
  }
  Encoder.ClearTasks();
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/again.mp4", "-c copy"), 0);
  // The slot must also be emptied when the task runs inside the call, without worker threads.
  Encoder.Start(0);
  EXPECT_EQ(Encoder.FFmpegs(0), nullptr);
  Encoder.ClearTasks();
  // A released slot of an editable list.
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/third.mp4", "-c copy"), 0);
  Encoder.Start(1);
  // Still true from the runs before, so without this the wait would return at once. It can be
  // reset after Start because the terminate events are delivered in this thread, which gets to
  // them only in the wait.
  Run.Final = false;
  Run.WaitForFinal();
  EXPECT_TRUE(Encoder.Terminated());
  EXPECT_EQ(Encoder.FFmpegs(0), nullptr);
}

TEST_F(EncoderTasksTest, AddInput_FailsWithReleasedText_OnEmptySlot) {
  TFFEncoder Encoder;
  TRunRecorder Run;
  Run.Attach(Encoder);
  Encoder.SetAutoReleaseTask(true);
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/out.mp4", "-c copy"), 0);
  Encoder.Start(1);
  Run.WaitForFinal();
  ASSERT_EQ(Encoder.FFmpegs(0), nullptr);
  const struct {
    const char *Name;
    std::function<int()> Call;
  } Cases[] = {
      {"AddInput", [&] { return Encoder.AddInput(0, OneSecondMp4Fixture()); }},
      {"SetOutput", [&] { return Encoder.SetOutput(0, Dir + "/x.mp4", "-c copy"); }},
  };
  // The list has not been cleared since the run, yet both calls return -1 with the released text
  // and do not raise the working exception: the empty slot is noticed before the state of the
  // list.
  for (const auto &Case : Cases) {
    EXPECT_EQ(Case.Call(), -1) << Case.Name;
    EXPECT_EQ(Encoder.LastErrMsg(), "The task #0 had been released.") << Case.Name;
  }
}

TEST_F(EncoderTasksTest, AddTask_OpensApplicationStreamByName_WhenGivenStream) {
  TFFEncoder Encoder;
  TFileStream Stream(OneSecondMp4Fixture(), fmOpenRead);
  ASSERT_EQ(Encoder.AddTask(&Stream, "abc", ""), 0) << Encoder.LastErrMsg();
  AVFormatContext *Input = Encoder.InputFiles(0, 0);
  ASSERT_NE(Input, nullptr);
  EXPECT_EQ(std::string(Input->url), ApplicationStreamName(&Stream, "abc"));
  // The name is built as memory:, a middle part and the given name, so the checks look at the
  // first 7 and the last 4 characters.
  EXPECT_EQ(std::string(Input->url).substr(0, 7), "memory:");
  EXPECT_EQ(std::string(Input->url).substr(std::string(Input->url).size() - 4), ":abc");
  // The options hold the generated name, not the plain abc passed to AddTask.
  EXPECT_EQ(Encoder.InputOptions(0, 0).FileName, ApplicationStreamName(&Stream, "abc"));
}

TEST_F(EncoderTasksTest, Decoders_DescribeEachOpenedInput) {
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  // The result is the place of the input within its task, so the second input gives 1.
  ASSERT_EQ(Encoder.AddInput(0, ThreeSecondMp4Fixture(), "-t 2"), 1) << Encoder.LastErrMsg();
  EXPECT_EQ(Encoder.InputCount(0), 2);
  for (int I = 0; I < 2; ++I) {
    TFFDecoder *Decoder = Encoder.Decoders(0, I);
    ASSERT_NE(Decoder, nullptr);
    // The decoder is attached to the context the task has opened and does not open the file a
    // second time.
    EXPECT_EQ(Decoder->FileHandle(), Encoder.InputFiles(0, I));
    EXPECT_EQ(Decoder->VideoStreamCount(), 1);
    EXPECT_EQ(Decoder->AudioStreamCount(), 1);
  }
  EXPECT_EQ(Encoder.InputOptions(0, 1).Options, "-t 2");
  EXPECT_EQ(Encoder.InputOptions(0, 1).FileName, ThreeSecondMp4Fixture());
}

TEST_F(EncoderTasksTest, Decoders_LetGoOfInputs_WhenRunHasFreedThem) {
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  ASSERT_EQ(Encoder.SetOutput(0, Dir + "/out.mp4", "-c copy"), 0);
  Encoder.Start(0);
  // The task itself is still there, as automatic release is off. Its decoder must have dropped the
  // handle, or it would point to a context the run has freed.
  EXPECT_EQ(Encoder.Decoders(0, 0)->FileHandle(), nullptr);
  EXPECT_EQ(Encoder.Decoders(0, 0)->StreamCount(), -1);
}

TEST_F(EncoderTasksTest, RemoveTaskAndExchange_ReorderSlots) {
  TFFEncoder Encoder;
  // Two different files, so that the url of a slot tells which task sits in it.
  const std::string A = OneSecondMp4Fixture(), B = ThreeSecondMp4Fixture();
  ASSERT_EQ(Encoder.AddTask(A), 0);
  ASSERT_EQ(Encoder.AddTask(B), 1);
  ASSERT_EQ(Encoder.AddTask(A), 2);
  TFFmpeg *Second = Encoder.FFmpegs(1);
  // The order goes from A, B, A to B, A, A; removing slot 0 then leaves A, A. Unlike a released
  // slot, a removed one closes up and the later tasks move down.
  Encoder.Exchange(0, 1);
  EXPECT_EQ(Encoder.FFmpegs(0), Second);
  EXPECT_EQ(Encoder.GetTaskIndex(Second), 0);
  Encoder.RemoveTask(0);
  EXPECT_EQ(Encoder.TasksCount(), 2);
  EXPECT_EQ(Encoder.GetTaskIndex(Second), -1);
  EXPECT_EQ(std::string(Encoder.InputFiles(0, 0)->url), A);
}

TEST_F(EncoderTasksTest, Intervals_AreAtLeastTenMilliseconds_AndReachTasks) {
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  // Values in milliseconds: anything below 10 is raised to 10, negative ones included.
  const struct { int Given, Stored; } Cases[] = {{5, 10}, {10, 10}, {250, 250}, {-3, 10}};
  for (const auto &Case : Cases) {
    Encoder.SetProgressInterval(Case.Given);
    Encoder.SetPreviewInterval(Case.Given);
    EXPECT_EQ(Encoder.ProgressInterval(), Case.Stored);
    EXPECT_EQ(Encoder.PreviewInterval(), Case.Stored);
    // Tasks keep the interval in microseconds: 250 becomes 250000. The task was added before the
    // setter ran, so a change must reach existing tasks too.
    EXPECT_EQ(Encoder.FFmpegs(0)->FReportInterval, Case.Stored * 1000);
    EXPECT_EQ(Encoder.FFmpegs(0)->FPreviewInterval, Case.Stored * 1000);
  }
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 1);
  // A task added later takes over the stored interval, here the 10 ms left by the last case, -3.
  EXPECT_EQ(Encoder.FFmpegs(1)->FReportInterval, 10000);
}

TEST_F(EncoderTasksTest, PreviewSetters_BroadcastPostHooks) {
  TFFEncoder Encoder;
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 0);
  Encoder.SetPreviewBitmap(true);
  // Each setter changes only its own member of the set: bitmap alone, then both, then preview
  // alone once the bitmap is switched off.
  EXPECT_EQ(Encoder.FFmpegs(0)->PostHooks(), PostHookSet({phBitmap}));
  Encoder.SetPreviewVideo(true);
  EXPECT_EQ(Encoder.FFmpegs(0)->PostHooks(), PostHookSet({phBitmap, phPreview}));
  Encoder.SetPreviewBitmap(false);
  EXPECT_EQ(Encoder.FFmpegs(0)->PostHooks(), PostHookSet({phPreview}));
  ASSERT_EQ(Encoder.AddTask(OneSecondMp4Fixture()), 1);
  // The new task starts with the set as it stands now, without the bitmap hook that was removed
  // before it was added.
  EXPECT_EQ(Encoder.FFmpegs(1)->PostHooks(), PostHookSet({phPreview}));
  Encoder.SetFrameRateEmulation(true);
  EXPECT_TRUE(Encoder.FrameRateEmulation());
  Encoder.SetFrameRateEmulation(false);
  EXPECT_FALSE(Encoder.FrameRateEmulation());
}

} // namespace
} // namespace ostrelix::test
