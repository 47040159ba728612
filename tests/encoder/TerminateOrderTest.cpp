// The end of a stopped run: tasks that never ran are freed (their empty
// outputs removed) before the final OnTerminate when they are released
// automatically, and the clean-up of a task freed later removes only the file
// it created, not a file of the same name made since.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../transcoder/TranscoderTestSupport.h"
#include "EncoderTestSupport.h"

namespace ostrelix::test {
namespace {

class TerminateOrderTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadEncoderLibraries();
    Dir = MakeTempFolder("terminate_order");
  }
  std::string Dir;
};

TEST_F(TerminateOrderTest, FinalEventComesAfterCleanUp_AndCleanUpSparesALaterFileOfTheSameName) {
  const std::string Input = ThreeSecondMp4Fixture();
  int Serial = 0;
  for (const bool InMain : {false, true})
    for (const bool AutoRelease : {true, false}) {
      SCOPED_TRACE(testing::Message() << "main " << InMain << " auto-release " << AutoRelease);
      TFFEncoder Encoder;
      Encoder.SetTriggerEventInMainThread(InMain);
      Encoder.SetAutoReleaseTask(AutoRelease);
      std::vector<std::string> Outputs;
      for (int I = 0; I < 3; ++I) {
        ASSERT_EQ(Encoder.AddTask(Input, "-re"), I);
        Outputs.push_back(Dir + "/o" + std::to_string(++Serial) + ".mov");
        ASSERT_EQ(Encoder.SetOutput(I, Outputs.back(), "-c copy"), 0);
        ASSERT_EQ(FileSizeOnDisk(Outputs.back()), 0); // opened, still empty
      }
      std::atomic<bool> Final{false};
      std::vector<int64_t> SizesAtFinal;
      std::vector<bool> ReleasedAtFinal;
      Encoder.SetOnTerminate([&](TObject *, const TTerminateInfo &AInfo) {
        if (AInfo.TaskIndex >= 0)
          return;
        for (int I = 1; I < 3; ++I) {
          SizesAtFinal.push_back(FileSizeOnDisk(Outputs[I]));
          ReleasedAtFinal.push_back(Encoder.FFmpegs(I) == nullptr);
          // The application reuses the name: a new (empty) file.
          std::remove(Outputs[I].c_str());
          WriteFile(Outputs[I], "");
        }
        Final = true;
      });
      Encoder.Start(1);
      Encoder.Stop(true); // task 0 stops; tasks 1 and 2 never run
      WaitServing([&] { return Final.load(); });
      Encoder.ClearTasks();
      for (int I = 0; I < 2; ++I) {
        // Released tasks were freed, their empty outputs removed, before the
        // final event; kept ones are freed by ClearTasks.
        EXPECT_EQ(ReleasedAtFinal[I], AutoRelease);
        EXPECT_EQ(SizesAtFinal[I], AutoRelease ? -1 : 0);
        // Whenever the task went, the file made since under its name stays.
        EXPECT_EQ(FileSizeOnDisk(Outputs[I + 1]), 0);
      }
      EXPECT_GT(FileSizeOnDisk(Outputs[0]), 0); // the stopped task's output is kept
    }
}

} // namespace
} // namespace ostrelix::test
