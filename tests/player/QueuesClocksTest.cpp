// Packet and frame queues with real threads, the clocks and the
// synchronisation arithmetic of the playback state.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

#include "PlayerTestSupport.h"

namespace ostrelix {
namespace {

// Drives the packet queue, the frame queue, the clocks and the synchronisation arithmetic
// directly, without a player running. The serial ties them together: each flush marker raises it
// in the packet queue, and frames and clocks stamped with an older serial then count as stale. The
// frame queue tests therefore build on the packet queue fixture and hand its queue to the frame
// queue. Blocking calls are released from a second thread after a short sleep, while the
// arithmetic tests pause the clocks so that no real time enters the results. Most checks run as
// tables over one shared object, so whatever a case leaves behind, above all the cached sync type,
// has to be reset before the next.
class QueuesTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::LoadPlayerLibraries();
    std::string Error;
    ASSERT_EQ(Queue.Init(Error), 0) << Error;
  }
  void TearDown() override { Queue.Destroy(); }

  // A packet of ASize payload bytes.
  static TPacketPtr MakePacket(int ASize, int64_t APts, int64_t ADuration = 1) {
    // The caller owns the packet. Tests often pass a temporary's raw pointer to Put, and the
    // temporary is freed at the end of that statement, so the queue must hold the payload on its
    // own by then.
    TPacketPtr Packet(av_packet_alloc());
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a packet.
    EXPECT_EQ(av_new_packet(Packet.get(), ASize), 0);
    Packet->pts = APts;
    Packet->duration = ADuration;
    Packet->stream_index = 0;
    return Packet;
  }

  TPacketQueue Queue;
};

TEST_F(QueuesTest, Put_KeepsSerialOfEachPacket_WhenFlushMarkersAreBetween) {
  Queue.Start();
  // Start puts a flush marker of its own, which brings the serial to 1 before any packet arrives.
  EXPECT_EQ(Queue.serial, 1);
  for (int I = 0; I < 3; ++I)
    ASSERT_EQ(Queue.Put(MakePacket(100, I).get()), 0);
  EXPECT_EQ(Queue.nb_packets, 4); // the start marker and three packets
  // Three packets of duration 1; the start marker counts as a packet but adds no duration.
  EXPECT_EQ(Queue.duration, 3);
  ASSERT_EQ(Queue.PutFlush(), 0);
  // The marker already carries the serial it begins, as the drained items show: item 4 is the
  // marker and has serial 2, like the packet after it.
  EXPECT_EQ(Queue.serial, 2);
  ASSERT_EQ(Queue.Put(MakePacket(50, 10).get()), 0);

  const std::vector<test::TQueuedItem> Items = test::DrainQueue(Queue);
  // Start marker, three packets, second marker, one packet. Nothing is dropped by the flush marker
  // itself: the older packets stay queued, and a reader tells them by their serial.
  ASSERT_EQ(Items.size(), 6u);
  EXPECT_TRUE(Items[0].Flush);
  EXPECT_EQ(Items[0].Serial, 1);
  for (int I = 1; I <= 3; ++I) {
    EXPECT_FALSE(Items[I].Flush);
    EXPECT_EQ(Items[I].Serial, 1);
    EXPECT_EQ(Items[I].Pts, I - 1);
    EXPECT_EQ(Items[I].Size, 100);
  }
  EXPECT_TRUE(Items[4].Flush);
  EXPECT_EQ(Items[4].Serial, 2);
  EXPECT_EQ(Items[5].Serial, 2);
  EXPECT_EQ(Queue.nb_packets, 0);
  EXPECT_EQ(Queue.size, 0);
  EXPECT_EQ(Queue.duration, 0);
}

TEST_F(QueuesTest, Size_CountsPayloadAndNodeRecord) {
  Queue.Start();
  // Taken after Start, so that whatever the start marker adds to the size stays out of the
  // difference.
  const int Before = Queue.size;
  ASSERT_EQ(Queue.Put(MakePacket(1000, 0).get()), 0);
  EXPECT_EQ(Queue.size - Before, 1000 + int(sizeof(TMyAVPacketList)));
  // Flush removes the start marker as well, so both counters end at zero and not at their values
  // after Start.
  Queue.Flush();
  EXPECT_EQ(Queue.size, 0);
  EXPECT_EQ(Queue.nb_packets, 0);
}

TEST_F(QueuesTest, Put_FailsAndReleasesPacket_WhenQueueIsAborted) {
  // A fresh queue is closed until started.
  TPacketPtr Packet = MakePacket(64, 0);
  EXPECT_EQ(Queue.Put(Packet.get()), -1);
  // The payload is released on failure too, so a caller has nothing to unreference; the packet
  // structure itself still belongs to the test.
  EXPECT_EQ(Packet->buf, nullptr);
  EXPECT_EQ(Packet->size, 0);
  EXPECT_EQ(Queue.nb_packets, 0);
  Queue.Start();
  Queue.Abort();
  Packet = MakePacket(64, 0);
  EXPECT_EQ(Queue.Put(Packet.get()), -1);
  EXPECT_EQ(Packet->buf, nullptr);
}

TEST_F(QueuesTest, Get_AnswersByState_WhenQueueIsEmptyOrAborted) {
  Queue.Start();
  // Removes the start marker; otherwise the next Get would return it with 1 instead of finding the
  // queue empty.
  test::DrainQueue(Queue);
  TPacketPtr Packet(av_packet_alloc());
  // The three answers are 1 for a packet, 0 for an empty queue when not waiting, and -1 for an
  // aborted one. Serial and flush pointers may be null.
  EXPECT_EQ(Queue.Get(Packet.get(), false, nullptr, nullptr), 0);
  // A blocking get returns as soon as another thread puts or aborts.
  std::thread Putter([&] {
    // The pause gives the main thread time to be waiting in Get before the packet comes; the
    // expected result is the same if it is not.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Queue.Put(MakePacket(10, 7).get());
  });
  int Serial = 0;
  // Starts as true, so that the check below proves Get wrote false for an ordinary packet.
  bool Flush = true;
  EXPECT_EQ(Queue.Get(Packet.get(), true, &Serial, &Flush), 1);
  Putter.join();
  EXPECT_EQ(Packet->pts, 7);
  EXPECT_FALSE(Flush);
  EXPECT_EQ(Serial, 1);
  std::thread Aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Queue.Abort();
  });
  EXPECT_EQ(Queue.Get(Packet.get(), true, nullptr, nullptr), -1);
  Aborter.join();
}

TEST_F(QueuesTest, PutNullPacket_PutsEmptyPacketOfStream) {
  Queue.Start();
  // The scratch packet holds 10 bytes for stream 0; the queued one must have neither data nor size
  // and carry the stream index given in the call.
  TPacketPtr Scratch = MakePacket(10, 3);
  ASSERT_EQ(Queue.PutNullPacket(Scratch.get(), 5), 0);
  const auto Items = test::DrainQueue(Queue);
  ASSERT_EQ(Items.size(), 2u);
  EXPECT_TRUE(Items[1].Empty);
  EXPECT_EQ(Items[1].StreamIndex, 5);
}

// ---- Frame queues --------------------------------------------------------------------

class FrameQueueTest : public QueuesTest {
protected:
  // The frame queue goes first because it was given the address of the packet queue. This also
  // runs after the slot cap test, where Frames was never initialised.
  void TearDown() override {
    Frames.Destroy();
    QueuesTest::TearDown();
  }
  void PushFrame(int ASerial, int64_t APos) {
    // Waits while all slots are taken and returns null once the packet queue is aborted. The slot
    // is filled before Push, because Push is what makes it visible to a reader.
    TFFFrame *Slot = Frames.PeekWritable();
    ASSERT_NE(Slot, nullptr);
    Slot->serial = ASerial;
    Slot->pos = APos;
    Slot->frame->nb_samples = 1;
    Frames.Push();
  }
  TFrameQueue Frames;
};

TEST_F(FrameQueueTest, Init_CapsSlotsAtSixteen) {
  // Slots asked for and slots expected: 20 is cut to 16, while smaller numbers are kept as they
  // are.
  const int Cases[][2] = {{3, 3}, {9, 9}, {16, 16}, {20, 16}};
  for (const auto &C : Cases) {
    std::string Error;
    TFrameQueue Q;
    ASSERT_EQ(Q.Init(&Queue, C[0], 0, Error), 0) << Error;
    EXPECT_EQ(Q.max_size, C[1]) << C[0];
    Q.Destroy();
  }
}

TEST_F(FrameQueueTest, Next_KeepsLastShownPicture_WhenKeepLast) {
  std::string Error;
  ASSERT_EQ(Frames.Init(&Queue, VideoPictureQueueSize, 1, Error), 0);
  // Brings the queue's serial to 1, the serial of the frames pushed below. LastPos compares the
  // two and would answer -1 if they differed.
  Queue.Start();
  PushFrame(1, 100);
  PushFrame(1, 200);
  EXPECT_EQ(Frames.NbRemaining(), 2);
  EXPECT_EQ(Frames.LastPos(), -1); // nothing shown yet

  // With keep-last on, the first Next only marks the picture as shown and frees no slot: size
  // stays 2, and 2 less the shown one leaves 1 remaining.
  Frames.Next(); // the first picture is shown and kept
  EXPECT_EQ(Frames.size, 2);
  EXPECT_EQ(Frames.NbRemaining(), 1);
  EXPECT_EQ(Frames.PeekLast()->pos, 100);
  EXPECT_EQ(Frames.Peek()->pos, 200);
  EXPECT_EQ(Frames.LastPos(), 100);

  // Now the first picture's slot is freed: size falls from 2 to 1, and that one is the shown
  // picture, so 0 remain.
  Frames.Next(); // the second replaces it
  EXPECT_EQ(Frames.size, 1);
  EXPECT_EQ(Frames.PeekLast()->pos, 200);
  EXPECT_EQ(Frames.NbRemaining(), 0);
  // A new serial makes the shown picture's position stale.
  Queue.PutFlush();
  EXPECT_EQ(Frames.LastPos(), -1);
}

TEST_F(FrameQueueTest, PeekReadable_ReturnsNil_WhenInputEndedAndNothingLeft) {
  std::string Error;
  ASSERT_EQ(Frames.Init(&Queue, SampleQueueSize, 1, Error), 0);
  Queue.Start();
  // Without the mark PeekReadable would wait for a frame, and no other thread is there to push
  // one.
  Queue.MarkEof();
  EXPECT_EQ(Frames.PeekReadable(), nullptr);
  // A put clears the mark: the reader waits again, here until a frame comes.
  ASSERT_EQ(Queue.Put(MakePacket(10, 0).get()), 0);
  EXPECT_EQ(Queue.eof, 0);
  std::thread Producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PushFrame(1, 42);
  });
  TFFFrame *Frame = Frames.PeekReadable();
  // Joined before the assertion, since a failing ASSERT_NE leaves the test at once and destroying
  // a thread that is still joinable ends the process.
  Producer.join();
  ASSERT_NE(Frame, nullptr);
  EXPECT_EQ(Frame->pos, 42);
}

TEST_F(FrameQueueTest, PeekWritable_ReturnsNil_WhenPacketQueueIsAbortedWhileFull) {
  std::string Error;
  ASSERT_EQ(Frames.Init(&Queue, 2, 0, Error), 0);
  Queue.Start();
  // Both slots are now taken, so the next PeekWritable has to wait.
  PushFrame(1, 1);
  PushFrame(1, 2);
  std::thread Stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Queue.Abort();
    // The abort is set on the packet queue, but the writer waits on the frame queue, so it has to
    // be woken separately. Abort comes first, so that the woken writer finds it set.
    Frames.Signal();
  });
  EXPECT_EQ(Frames.PeekWritable(), nullptr);
  Stopper.join();
  // Two unread frames are still queued; the abort takes precedence over them.
  EXPECT_EQ(Frames.PeekReadable(), nullptr);
}

// ---- Clocks -------------------------------------------------------------------------------

class ClockTest : public ::testing::Test {
protected:
  void SetUp() override { test::LoadPlayerLibraries(); }
};

TEST_F(ClockTest, Get_IsNaN_UntilSetWithTheQueueSerial) {
  std::atomic<int> QueueSerial{1};
  TClock Clock;
  // The clock keeps the address and not the value, so the later change of QueueSerial makes it
  // stale without another call.
  Clock.Init(&QueueSerial);
  EXPECT_TRUE(std::isnan(Clock.Get()));
  Clock.Set(5.0, 1);
  // The clock runs on with real time after Set, hence the tolerance.
  EXPECT_NEAR(Clock.Get(), 5.0, 0.05);
  QueueSerial = 2; // a flush marker was put
  EXPECT_TRUE(std::isnan(Clock.Get()));
  Clock.check_serial = false; // the position report reads through
  EXPECT_NEAR(Clock.Get(), 5.0, 0.05);
  Clock.check_serial = true;
  Clock.Set(1.0, 2);
  EXPECT_NEAR(Clock.Get(), 1.0, 0.05);
}

TEST_F(ClockTest, Get_FollowsSpeedAndPause) {
  TClock Clock;
  // Without a queue serial there is nothing to compare with, so the clock cannot become stale.
  Clock.Init(nullptr);
  const double Now = NowSeconds();
  Clock.SetAt(10.0, 0, Now - 1.0); // set a second ago
  EXPECT_NEAR(Clock.Get(), 11.0, 0.05);
  // The speed field is written directly, so it applies to the whole second since the clock was
  // set: 10 + 1 * 2 = 12.
  Clock.speed = 2.0;
  EXPECT_NEAR(Clock.Get(), 12.0, 0.05);
  // A paused clock answers the value last set, without the elapsed time, so the comparison can be
  // exact.
  Clock.paused = 1;
  EXPECT_DOUBLE_EQ(Clock.Get(), 10.0);
}

TEST_F(ClockTest, SyncToSlave_FollowsSlave_WhenUnsetOrTooFarApart) {
  struct TCase {
    double Clock;
    double Slave;
    double Expected;
  };
  const TCase Cases[] = {
      {NAN, 3.0, 3.0},   // unset clock takes the slave
      {3.0, 20.0, 20.0}, // more than 10 s apart
      {3.0, 12.5, 3.0},  // close enough: kept
      {3.0, NAN, 3.0},   // no slave value: kept
  };
  for (const TCase &C : Cases) {
    TClock Clock;
    TClock Slave;
    Clock.Init(nullptr);
    Slave.Init(nullptr);
    // Paused, both clocks return just what was set. The limit is then tested from both sides: 3
    // and 20 are 17 s apart and follow, 3 and 12.5 are 9.5 s apart and do not.
    Clock.paused = Slave.paused = 1;
    Clock.Set(C.Clock, 0);
    Slave.Set(C.Slave, 0);
    Clock.SyncToSlave(Slave);
    EXPECT_DOUBLE_EQ(Clock.Get(), C.Expected) << C.Clock << " " << C.Slave;
  }
}

// ---- Synchronisation ----------------------------------------------------------------------

class SyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::LoadPlayerLibraries();
    State = std::make_unique<TVideoState>();
    State->vidclk.Init(&State->videoq.serial);
    State->audclk.Init(&State->audioq.serial);
    State->extclk.Init(nullptr);
    // So large that no difference in these tests counts as a timestamp jump; tests of that limit
    // set a smaller one.
    State->max_frame_duration = 3600.0;
  }
  // Freezes the clocks at the given values so that the arithmetic is exact.
  void FreezeClocks(double AVideo, double AAudio, double AExternal) {
    for (TClock *C : {&State->vidclk, &State->audclk, &State->extclk})
      C->paused = 1;
    // Serial 0 matches the packet queues, which are not started here; with another serial the
    // video and audio clocks would read as NaN.
    State->vidclk.Set(AVideo, 0);
    State->audclk.Set(AAudio, 0);
    State->extclk.Set(AExternal, 0);
  }
  // Marks the streams open as the player does when it opens their decoders;
  // only the addresses of the fake streams are used.
  void SetOpenStreams(bool AVideo, bool AAudio) {
    State->video_st = AVideo ? &FakeVideo : nullptr;
    State->has_video = AVideo;
    State->audio_st = AAudio ? &FakeAudio : nullptr;
    State->has_audio = AAudio;
  }
  std::unique_ptr<TVideoState> State;
  AVStream FakeVideo{};
  AVStream FakeAudio{};
};

TEST_F(SyncTest, GetMasterSyncType_FallsBack_WhenWantedStreamIsMissing) {
  struct TCase {
    _Tav_sync_type Wanted;
    bool Video;
    bool Audio;
    _Tav_sync_type Master;
  };
  const TCase Cases[] = {
      {AV_SYNC_VIDEO_MASTER, true, true, AV_SYNC_VIDEO_MASTER},
      {AV_SYNC_VIDEO_MASTER, false, true, AV_SYNC_AUDIO_MASTER},
      {AV_SYNC_AUDIO_MASTER, true, false, AV_SYNC_VIDEO_MASTER},
      {AV_SYNC_AUDIO_MASTER, true, true, AV_SYNC_AUDIO_MASTER},
      {AV_SYNC_AUDIO_MASTER, false, false, AV_SYNC_EXTERNAL_CLOCK},
      {AV_SYNC_VIDEO_MASTER, false, false, AV_SYNC_EXTERNAL_CLOCK},
      {AV_SYNC_EXTERNAL_CLOCK, true, true, AV_SYNC_EXTERNAL_CLOCK},
  };
  for (const TCase &C : Cases) {
    State->av_sync_type = C.Wanted;
    // Drops the cached answer; otherwise the cases after the first would get the first one's
    // master.
    State->av_sync_type_ok = 0;
    SetOpenStreams(C.Video, C.Audio);
    EXPECT_EQ(State->GetMasterSyncType(), C.Master) << C.Wanted << C.Video << C.Audio;
  }
  // The answer is cached until the sync type is set again.
  SetOpenStreams(true, false);
  EXPECT_EQ(State->GetMasterSyncType(), AV_SYNC_EXTERNAL_CLOCK);
}

TEST_F(SyncTest, ComputeTargetDelay_CorrectsTowardsMaster) {
  struct TCase {
    double Delay;
    double Diff; // video clock minus master
    double ExternalSpeed;
    double Expected;
  };
  // Worked through: a 0.04 s frame ahead by 0.5 s is doubled to 0.08, or halved to 0.02 when the
  // external clock runs at another speed. The 0.2 s frame is long enough to take the whole
  // difference, 0.2 + 0.5 = 0.7. Behind by 0.5 s, 0.04 - 0.5 is negative and is held at 0.
  const TCase Cases[] = {
      {0.04, 0.5, 2.0, 0.02},   // ahead, faster external clock: shorter repeat
      {0.04, 0.5, 1.0, 0.08},   // ahead: shown twice as long
      {0.2, 0.5, 1.0, 0.7},     // long frame ahead: diff added
      {0.04, -0.5, 1.0, 0.0},   // behind by more than the frame: no wait
      {0.04, -0.02, 1.0, 0.04}, // within the threshold: unchanged
      {0.04, 0.01, 1.0, 0.04},
  };
  // No stream is open in the table cases, so the external clock is the master and the audio value
  // of 0 plays no part.
  State->av_sync_type = AV_SYNC_EXTERNAL_CLOCK;
  for (const TCase &C : Cases) {
    State->av_sync_type_ok = 0;
    FreezeClocks(10.0 + C.Diff, 0, 10.0);
    State->extclk.speed = C.ExternalSpeed;
    EXPECT_NEAR(State->ComputeTargetDelay(C.Delay), C.Expected, 1e-9)
        << C.Delay << " " << C.Diff << " " << C.ExternalSpeed;
  }
  // Too far apart (a jump in the timestamps) or unknown: unchanged.
  State->max_frame_duration = 10.0;
  // The clocks are 20 s apart, over the limit of 10 just set; under the limit from SetUp the delay
  // would have been corrected.
  FreezeClocks(30.0, 0, 10.0);
  EXPECT_DOUBLE_EQ(State->ComputeTargetDelay(0.04), 0.04);
  State->vidclk.Set(NAN, 0);
  EXPECT_DOUBLE_EQ(State->ComputeTargetDelay(0.04), 0.04);
  // Video as master is never corrected.
  SetOpenStreams(true, false);
  State->av_sync_type = AV_SYNC_VIDEO_MASTER;
  State->av_sync_type_ok = 0;
  FreezeClocks(20.0, 0, 10.0);
  EXPECT_DOUBLE_EQ(State->ComputeTargetDelay(0.04), 0.04);
}

TEST_F(SyncTest, VpDuration_FallsBackToOwnDuration_WhenStepIsUnusable) {
  State->max_frame_duration = 10.0;
  TFFFrame A;
  TFFFrame B;
  A.duration = 0.04;
  struct TCase {
    double APts;
    double BPts;
    int BSerial;
    double Expected;
  };
  // The step between the two timestamps is used when it is positive and within the limit: 1.5 -
  // 1.0 = 0.5. Steps of 0, -0.5, 19 and NaN fall back to A's own 0.04. A different serial in B
  // gives 0 even though the step of 0.5 would be usable.
  const TCase Cases[] = {
      {1.0, 1.5, 0, 0.5},   {1.0, 1.0, 0, 0.04}, {1.0, 0.5, 0, 0.04},
      {1.0, 20.0, 0, 0.04}, {NAN, 1.0, 0, 0.04}, {1.0, 1.5, 1, 0.0},
  };
  for (const TCase &C : Cases) {
    A.pts = C.APts;
    B.pts = C.BPts;
    B.serial = C.BSerial;
    EXPECT_DOUBLE_EQ(State->VpDuration(A, B), C.Expected) << C.APts << " " << C.BPts;
  }
}

TEST_F(SyncTest, SynchronizeAudio_ClipsCorrectionToTenPercent_AfterAveraging) {
  State->av_sync_type = AV_SYNC_EXTERNAL_CLOCK;
  SetOpenStreams(false, true);
  State->audio_src.freq = 44100;
  // Chosen so that the coefficient raised to AudioDiffAvgNb is 0.01: after that many measurements
  // the oldest one weighs one percent.
  State->audio_diff_avg_coef = std::exp(std::log(0.01) / AudioDiffAvgNb);
  State->audio_diff_threshold = 0.05;
  FreezeClocks(0, 10.2, 10.0); // audio 0.2 s ahead
  // The first AudioDiffAvgNb calls only gather the average and return the sample count unchanged.
  for (int I = 0; I < AudioDiffAvgNb; ++I)
    EXPECT_EQ(State->SynchronizeAudio(1024), 1024) << I;
  // A lead of 0.2 s is 8820 samples at 44100 Hz, so 9844 would be wanted; the limit holds it at
  // 1126.
  EXPECT_EQ(State->SynchronizeAudio(1024), 1024 * 110 / 100);
  FreezeClocks(0, 9.8, 10.0); // behind: the average turns only slowly
  int Wanted = 0;
  // The average still holds the earlier lead of 0.2 s, so many calls are made to let it settle at
  // -0.2 s. The uncorrected count would then be negative, and the lower limit gives 921.
  for (int I = 0; I < 200; ++I)
    Wanted = State->SynchronizeAudio(1024);
  EXPECT_EQ(Wanted, 1024 * 90 / 100);
  // More than 10 s apart: no correction, averaging starts again.
  FreezeClocks(0, 30.0, 10.0);
  EXPECT_EQ(State->SynchronizeAudio(1024), 1024);
  EXPECT_EQ(State->audio_diff_avg_count, 0);
  // Audio as master is never corrected.
  State->av_sync_type = AV_SYNC_AUDIO_MASTER;
  State->av_sync_type_ok = 0;
  FreezeClocks(0, 10.2, 10.0);
  EXPECT_EQ(State->SynchronizeAudio(1024), 1024);
}

TEST_F(SyncTest, CheckExternalClockSpeed_StepsByQueueFill) {
  std::string Error;
  ASSERT_EQ(State->videoq.Init(Error), 0);
  ASSERT_EQ(State->audioq.Init(Error), 0);
  // Indexes of 0 or more make both streams count in the decision.
  State->video_stream = 0;
  State->audio_stream = 1;
  struct TCase {
    int Video;
    int Audio;
    double Speed;
    double Expected;
  };
  // The speed moves by 0.001 a call: down when either queue is short (2 or 1 packets), up when
  // both are well filled (11 and 11), and otherwise back towards 1.0, as 1.005 to 1.004 and 0.95
  // to 0.951. It stays at 0.9 and 1.01, the ends of its range.
  const TCase Cases[] = {
      {2, 20, 1.0, 0.999},   {20, 1, 0.9, 0.9},    {11, 11, 1.0, 1.001}, {11, 11, 1.01, 1.01},
      {5, 11, 1.005, 1.004}, {5, 11, 0.95, 0.951}, {5, 11, 1.0, 1.0},
  };
  for (const TCase &C : Cases) {
    State->videoq.nb_packets = C.Video;
    State->audioq.nb_packets = C.Audio;
    State->extclk.speed = C.Speed;
    State->CheckExternalClockSpeed();
    EXPECT_NEAR(State->extclk.speed, C.Expected, 1e-9) << C.Video << " " << C.Audio;
  }
  // The counts were written by hand and no packets stand behind them, so they go back to zero
  // before the queues are destroyed.
  State->videoq.nb_packets = State->audioq.nb_packets = 0;
  State->videoq.Destroy();
  State->audioq.Destroy();
}

TEST_F(SyncTest, UpdateSampleDisplay_WrapsIndex_AtEndOfArray) {
  State->sample_array_index = SampleArraySize - 3;
  const int16_t Samples[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The size is in bytes, 20 for the ten samples. Three fill the end of the array and seven go on
  // from its start, which leaves the index at 7.
  State->UpdateSampleDisplay(Samples, sizeof(Samples));
  EXPECT_EQ(State->sample_array_index, 7);
  EXPECT_EQ(State->sample_array[SampleArraySize - 3], 1);
  EXPECT_EQ(State->sample_array[SampleArraySize - 1], 3);
  EXPECT_EQ(State->sample_array[0], 4);
  EXPECT_EQ(State->sample_array[6], 10);
}

TEST_F(SyncTest, StreamHasEnoughPackets_NeedsCountAndOneSecond) {
  std::string Error;
  TPacketQueue Q;
  ASSERT_EQ(Q.Init(Error), 0);
  // Opened by hand and not by Start, so no marker is queued and the cases can write any count over
  // an empty queue.
  Q.abort_request = 0;
  AVStream Stream{};
  // Durations are in milliseconds: 5000 is 5 s, and 900 falls short of the one second needed.
  Stream.time_base = AVRational{1, 1000};
  struct TCase {
    int Index;
    int Packets;
    int64_t Duration;
    int Disposition;
    bool Enough;
  };
  // The count must be above 25, so 25 fails and 26 passes. A duration of 0 is taken as unknown and
  // the count alone decides. A negative index means there is no stream to wait for.
  const TCase Cases[] = {
      {-1, 0, 0, 0, true},    {0, 25, 5000, 0, false}, {0, 26, 5000, 0, true},
      {0, 26, 900, 0, false}, {0, 26, 0, 0, true},     {0, 0, 0, 0x400, true},
  };
  for (const TCase &C : Cases) {
    Q.nb_packets = C.Packets;
    Q.duration = C.Duration;
    Stream.disposition = C.Disposition;
    EXPECT_EQ(StreamHasEnoughPackets(&Stream, C.Index, Q), C.Enough)
        << C.Index << " " << C.Packets << " " << C.Duration;
  }
  Q.nb_packets = 0;
  Q.abort_request = 1;
  EXPECT_TRUE(StreamHasEnoughPackets(&Stream, 0, Q));
  Q.duration = 0;
  Q.Destroy();
}

TEST(DisplayRectTest, CalculateDisplayRect_KeepsAspectCentred) {
  // The full width of 640 gives a height of 640 * 1080 / 1920 = 360, and the 120 rows left are
  // split evenly, so y is 60.
  const TDisplayRect Wide = CalculateDisplayRect(0, 0, 640, 480, 1920, 1080, AVRational{1, 1}, 0);
  EXPECT_EQ(Wide.x, 0);
  EXPECT_EQ(Wide.y, 60);
  EXPECT_EQ(Wide.w, 640);
  EXPECT_EQ(Wide.h, 360);
  // A sample aspect of 0/1 is unknown and is treated as square pixels, giving the same height.
  const TDisplayRect Square = CalculateDisplayRect(0, 0, 640, 480, 1920, 1080, AVRational{0, 1}, 0);
  EXPECT_EQ(Square.h, 360);
  const TDisplayRect Stretched =
      CalculateDisplayRect(0, 0, 640, 480, 1920, 1080, AVRational{1, 1}, 640.0f / 480.0f);
  // The last argument, when not 0, replaces the picture's own aspect ratio; here it equals the
  // window's, so the window is filled.
  EXPECT_EQ(Stretched.w, 640);
  EXPECT_EQ(Stretched.h, 480);
}

} // namespace
} // namespace ostrelix
