// Packet queues, frame queues, clocks and the synchronisation arithmetic.
#include "FFBasePlay.h"

#include <algorithm>
#include <limits>

namespace ostrelix {

namespace {

// Yields an empty string when the function pointer or its result is null, so a %s argument is
// never null.
const char *SDLErrorText() {
  const char *Text = SDL_GetError ? SDL_GetError() : nullptr;
  return Text ? Text : "";
}

// Creates a mutex and a condition; on failure nothing stays created.
int CreateMutexAndCond(SDL_mutex *&AMutex, SDL_cond *&ACond, std::string &AError) {
  AMutex = SDL_CreateMutex();
  if (!AMutex) {
    AError = Format("SDL_CreateMutex(): %s", SDLErrorText());
    return AVERROR(ENOMEM);
  }
  ACond = SDL_CreateCond();
  if (!ACond) {
    AError = Format("SDL_CreateCond(): %s", SDLErrorText());
    // Undone by hand so that both handles are null after a failure, which DestroyMutexAndCond
    // accepts.
    SDL_DestroyMutex(AMutex);
    AMutex = nullptr;
    return AVERROR(ENOMEM);
  }
  return 0;
}

void DestroyMutexAndCond(SDL_mutex *&AMutex, SDL_cond *&ACond) {
  if (ACond)
    SDL_DestroyCond(ACond);
  if (AMutex)
    SDL_DestroyMutex(AMutex);
  ACond = nullptr;
  AMutex = nullptr;
}

} // namespace

double NowSeconds() {
  return double(av_gettime_relative()) / 1000000.0;
}

// ---- Packet queue --------------------------------------------------------------

int TPacketQueue::Init(std::string &AError) {
  first_pkt = last_pkt = nullptr;
  nb_packets = 0;
  size = 0;
  duration = 0;
  serial = 0;
  eof = 0;
  // Until Start clears this, Put and Get both return -1.
  abort_request = 1;
  return CreateMutexAndCond(mutex, cond, AError);
}

void TPacketQueue::Destroy() {
  // Flush locks the mutex, so it is skipped when Init failed to create one.
  if (mutex)
    Flush();
  DestroyMutexAndCond(mutex, cond);
}

void TPacketQueue::Start() {
  TSDLLock Guard(mutex);
  // Cleared first because PutLocked refuses everything while the flag is set.
  abort_request = 0;
  PutLocked(nullptr, true);
}

void TPacketQueue::Abort() {
  TSDLLock Guard(mutex);
  abort_request = 1;
  // Wakes a blocked Get, which tests the flag before the list and so returns -1 even if packets
  // remain queued.
  SDL_CondSignal(cond);
}

// Leaves the serial alone: packets already taken stay current until PutFlush or Start raises it.
void TPacketQueue::Flush() {
  TSDLLock Guard(mutex);
  for (TMyAVPacketList *Node = first_pkt; Node;) {
    TMyAVPacketList *Next = Node->next;
    av_packet_free(&Node->pkt);
    delete Node;
    Node = Next;
  }
  first_pkt = last_pkt = nullptr;
  nb_packets = 0;
  size = 0;
  duration = 0;
  SDL_CondSignal(cond);
}

// The caller holds the mutex. On -1 APacket is untouched, and releasing it is left to Put.
int TPacketQueue::PutLocked(AVPacket *APacket, bool AFlush) {
  if (abort_request)
    return -1;
  auto *Node = new (std::nothrow) TMyAVPacketList;
  if (!Node)
    return -1;
  Node->flush = AFlush;
  if (!AFlush) {
    Node->pkt = av_packet_alloc();
    if (!Node->pkt) {
      delete Node;
      return -1;
    }
    av_packet_move_ref(Node->pkt, APacket);
  } else {
    // Raised before the node is stamped, so the marker already belongs to the new run: packets of
    // serial 1, then marker 2, then packets of serial 2.
    ++serial;
  }
  Node->serial = serial;
  if (last_pkt)
    last_pkt->next = Node;
  else
    first_pkt = Node;
  last_pkt = Node;
  ++nb_packets;
  // Get must subtract exactly the same amounts; a marker counts only its node record.
  size += (Node->pkt ? Node->pkt->size : 0) + int(sizeof(*Node));
  duration += Node->pkt ? Node->pkt->duration : 0;
  // Any new node, even a null packet, clears the end mark, so MarkEof has to come after the last
  // put.
  eof = 0;
  SDL_CondSignal(cond);
  return 0;
}

int TPacketQueue::Put(AVPacket *APacket) {
  int Ret;
  {
    TSDLLock Guard(mutex);
    Ret = PutLocked(APacket, false);
  }
  if (Ret < 0)
    av_packet_unref(APacket);
  return Ret;
}

int TPacketQueue::PutFlush() {
  TSDLLock Guard(mutex);
  return PutLocked(nullptr, true);
}

int TPacketQueue::PutNullPacket(AVPacket *AScratch, int AStreamIndex) {
  // Drops whatever the reusable packet still holds; Put leaves it blank again on success and on
  // failure.
  av_packet_unref(AScratch);
  AScratch->data = nullptr;
  AScratch->size = 0;
  AScratch->stream_index = AStreamIndex;
  return Put(AScratch);
}

int TPacketQueue::Get(AVPacket *APacket, bool ABlock, int *ASerial, bool *AFlush) {
  TSDLLock Guard(mutex);
  for (;;) {
    if (abort_request)
      return -1;
    if (TMyAVPacketList *Node = first_pkt) {
      first_pkt = Node->next;
      if (!first_pkt)
        last_pkt = nullptr;
      --nb_packets;
      // Computed before the move below, which blanks the node's packet and would make its size and
      // duration read as 0.
      size -= (Node->pkt ? Node->pkt->size : 0) + int(sizeof(*Node));
      duration -= Node->pkt ? Node->pkt->duration : 0;
      // The destination must be blank before a reference is moved in, and stays blank for a flush
      // marker.
      av_packet_unref(APacket);
      if (Node->pkt) {
        av_packet_move_ref(APacket, Node->pkt);
        av_packet_free(&Node->pkt);
      }
      if (ASerial)
        *ASerial = Node->serial;
      if (AFlush)
        *AFlush = Node->flush;
      delete Node;
      return 1;
    }
    if (!ABlock)
      return 0;
    // The wait releases the mutex; after waking, the loop tests abort and list again, since a
    // wake-up does not promise a packet.
    SDL_CondWait(cond, mutex);
  }
}

void TPacketQueue::MarkEof() {
  TSDLLock Guard(mutex);
  eof = 1;
}

// ---- Frame queue ---------------------------------------------------------------

int TFrameQueue::Init(TPacketQueue *APacketQueue, int AMaxSize, int AKeepLast,
                      std::string &AError) {
  rindex = windex = 0;
  size = 0;
  rindex_shown = 0;
  pktq = APacketQueue;
  max_size = std::min(AMaxSize, FrameQueueSize);
  keep_last = AKeepLast != 0;
  if (int Ret = CreateMutexAndCond(mutex, cond, AError); Ret < 0)
    return Ret;
  // A failure midway keeps the frames allocated so far; Destroy frees them and skips the null
  // slots.
  for (int I = 0; I < max_size; ++I)
    if (!(queue[I].frame = av_frame_alloc())) {
      AError = "av_frame_alloc() failed.";
      return AVERROR(ENOMEM);
    }
  return 0;
}

// Releases the buffers but keeps the AVFrame itself, so the slot can be filled again without
// allocating.
void TFrameQueue::UnrefItem(TFFFrame &AFrame) {
  if (AFrame.frame)
    av_frame_unref(AFrame.frame);
  avsubtitle_free(&AFrame.sub);
}

void TFrameQueue::Destroy() {
  for (int I = 0; I < max_size; ++I) {
    if (queue[I].frame) {
      UnrefItem(queue[I]);
      av_frame_free(&queue[I].frame);
    }
  }
  DestroyMutexAndCond(mutex, cond);
}

// Waiters here also test flags of the packet queue, which signals only its own condition; after
// changing those flags, call this to make them look again.
void TFrameQueue::Signal() {
  TSDLLock Guard(mutex);
  SDL_CondSignal(cond);
}

TFFFrame *TFrameQueue::Peek() {
  // With keep_last, slot rindex may hold the frame already shown. For max_size 3, rindex 2 and
  // rindex_shown 1, Peek gives slot 0, PeekNext slot 1 and PeekLast slot 2. None of them checks
  // that the slot is filled; NbRemaining tells that.
  return &queue[(rindex + rindex_shown) % max_size];
}

TFFFrame *TFrameQueue::PeekNext() {
  return &queue[(rindex + rindex_shown + 1) % max_size];
}

TFFFrame *TFrameQueue::PeekLast() {
  return &queue[rindex];
}

// Waits for a free slot. The slot is not counted until Push, so the writer can fill it without the
// lock.
TFFFrame *TFrameQueue::PeekWritable() {
  {
    TSDLLock Guard(mutex);
    while (size >= max_size && !pktq->abort_request)
      SDL_CondWait(cond, mutex);
  }
  if (pktq->abort_request)
    return nullptr;
  return &queue[windex];
}

TFFFrame *TFrameQueue::PeekReadable() {
  {
    TSDLLock Guard(mutex);
    // The kept frame does not count as readable. At end of input, frames still queued are handed
    // out before nullptr is returned.
    while (size - rindex_shown <= 0 && !pktq->abort_request && !pktq->eof)
      SDL_CondWait(cond, mutex);
  }
  if (pktq->abort_request || size - rindex_shown <= 0)
    return nullptr;
  return &queue[(rindex + rindex_shown) % max_size];
}

void TFrameQueue::Push() {
  if (++windex == max_size)
    windex = 0;
  TSDLLock Guard(mutex);
  ++size;
  SDL_CondSignal(cond);
}

void TFrameQueue::Next() {
  // The first call only marks the frame as shown, so PeekLast can still return it. With three
  // frames queued, size stays 3 and NbRemaining drops to 2; later calls release the old frame and
  // advance.
  if (keep_last && !rindex_shown) {
    rindex_shown = 1;
    return;
  }
  // Released before size drops, because from then on the writer may reuse the slot.
  UnrefItem(queue[rindex]);
  // Under the lock: LastPos reads the index from other threads.
  TSDLLock Guard(mutex);
  if (++rindex == max_size)
    rindex = 0;
  --size;
  SDL_CondSignal(cond);
}

int TFrameQueue::NbRemaining() const {
  return size - rindex_shown;
}

int64_t TFrameQueue::LastPos() {
  // The shown frame's slot is not rewritten while it counts in `size`.
  TSDLLock Guard(mutex);
  const TFFFrame &Shown = queue[rindex];
  // After a flush the serials differ, and the old position no longer describes the current run.
  if (rindex_shown && Shown.serial == pktq->serial)
    return Shown.pos;
  return -1;
}

// ---- Clocks ----------------------------------------------------------------------

double TClock::GetLocked(bool ACheckSerial) const {
  const int Serial = serial;
  // Without a queue the clock is compared with itself and is never stale.
  const int QueueSerial = queue_serial ? queue_serial->load() : Serial;
  if (ACheckSerial && QueueSerial != Serial)
    return NAN;
  if (paused)
    return pts;
  const double Now = NowSeconds();
  // Equals pts plus elapsed time times speed. With pts 10 set at time 100 and speed 1.01, time 102
  // gives -90 + 102 + 0.02 = 12.02.
  return pts_drift + Now - (Now - last_updated) * (1.0 - speed);
}

double TClock::Get() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return GetLocked(check_serial);
}

double TClock::GetIgnoringSerial() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return GetLocked(false);
}

void TClock::SetAtLocked(double APts, int ASerial, double ATime) {
  pts = APts;
  last_updated = ATime;
  pts_drift = APts - ATime;
  serial = ASerial;
}

void TClock::SetAt(double APts, int ASerial, double ATime) {
  std::lock_guard<std::mutex> Guard(FLock);
  SetAtLocked(APts, ASerial, ATime);
}

void TClock::Set(double APts, int ASerial) {
  SetAt(APts, ASerial, NowSeconds());
}

void TClock::SetSpeed(double ASpeed) {
  std::lock_guard<std::mutex> Guard(FLock);
  // Restarts the line at the current value before the speed changes; otherwise the new speed would
  // also apply to time already elapsed, and 100 s at 1.0 would jump back 10 s on a change to 0.9.
  SetAtLocked(GetLocked(check_serial), serial, NowSeconds());
  speed = ASpeed;
}

void TClock::Init(const std::atomic<int> *AQueueSerial) {
  std::lock_guard<std::mutex> Guard(FLock);
  speed = 1.0;
  paused = 0;
  queue_serial = AQueueSerial;
  check_serial = true;
  // The clock reads NaN until first set.
  SetAtLocked(NAN, -1, NowSeconds());
}

void TClock::SyncToSlave(const TClock &ASlave) {
  // The two clocks' locks are taken one after the other, never together.
  const double SlaveClock = ASlave.Get();
  const int SlaveSerial = ASlave.serial;
  std::lock_guard<std::mutex> Guard(FLock);
  const double Clock = GetLocked(check_serial);
  // Takes over the slave's time only if this clock has none or is more than 10 s away; smaller
  // gaps are left alone.
  if (!std::isnan(SlaveClock) &&
      (std::isnan(Clock) || std::fabs(Clock - SlaveClock) > NoSyncThreshold))
    SetAtLocked(SlaveClock, SlaveSerial, NowSeconds());
}

// ---- Synchronisation ------------------------------------------------------------------

_Tav_sync_type TVideoState::GetMasterSyncType() {
  // The choice is cached, so code that changes the sync type or the available streams must clear
  // av_sync_type_ok.
  if (av_sync_type_ok)
    return static_cast<_Tav_sync_type>(master_sync_type.load());
  _Tav_sync_type Master = AV_SYNC_EXTERNAL_CLOCK;
  const bool HasVideo = has_video;
  const bool HasAudio = has_audio;
  if (av_sync_type == AV_SYNC_VIDEO_MASTER)
    Master = HasVideo ? AV_SYNC_VIDEO_MASTER
                      : (HasAudio ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK);
  else if (av_sync_type == AV_SYNC_AUDIO_MASTER)
    Master = HasAudio ? AV_SYNC_AUDIO_MASTER
                      : (HasVideo ? AV_SYNC_VIDEO_MASTER : AV_SYNC_EXTERNAL_CLOCK);
  // Stored before the flag, so a thread that sees the flag set reads a valid choice.
  master_sync_type = Master;
  av_sync_type_ok = 1;
  return Master;
}

double TVideoState::GetMasterClock() {
  switch (GetMasterSyncType()) {
  case AV_SYNC_VIDEO_MASTER:
    return vidclk.Get();
  case AV_SYNC_AUDIO_MASTER:
    return audclk.Get();
  default:
    return extclk.Get();
  }
}

void TVideoState::CheckExternalClockSpeed() {
  const bool HasVideo = video_stream >= 0;
  const bool HasAudio = audio_stream >= 0;
  // One nearly empty queue is enough to slow the clock, while speeding up needs every present
  // stream to hold more than 10 packets. In between, the speed drifts back to 1.0.
  if ((HasVideo && videoq.nb_packets <= ExternalClockMinFrames) ||
      (HasAudio && audioq.nb_packets <= ExternalClockMinFrames)) {
    extclk.SetSpeed(std::max(ExternalClockSpeedMin, extclk.speed - ExternalClockSpeedStep));
  } else if ((!HasVideo || videoq.nb_packets > ExternalClockMaxFrames) &&
             (!HasAudio || audioq.nb_packets > ExternalClockMaxFrames)) {
    extclk.SetSpeed(std::min(ExternalClockSpeedMax, extclk.speed + ExternalClockSpeedStep));
  } else if (extclk.speed != 1.0) {
    const double Speed = extclk.speed;
    // The quotient is just the sign, +1 or -1, so 0.995 becomes 0.996; the test for 1.0 above
    // prevents 0/0.
    extclk.SetSpeed(Speed + ExternalClockSpeedStep * (1.0 - Speed) / std::fabs(1.0 - Speed));
  }
}

// ADelay is the nominal time to the next picture in seconds; the result is stretched or shortened
// to bring the video clock towards the master.
double TVideoState::ComputeTargetDelay(double ADelay) {
  const _Tav_sync_type Master = GetMasterSyncType();
  if (Master == AV_SYNC_VIDEO_MASTER)
    return ADelay;
  const double Diff = vidclk.Get() - GetMasterClock();
  // The tolerance follows the delay within 0.04 to 0.1 s: a delay of 0.02 gives 0.04, one of 0.2
  // gives 0.1.
  const double Threshold = std::max(SyncThresholdMin, std::min(SyncThresholdMax, ADelay));
  if (std::isnan(Diff) || std::fabs(Diff) >= max_frame_duration)
    return ADelay;
  // Video is late: delay 0.04 with Diff -0.06 gives 0, so the next picture is due at once.
  if (Diff <= -Threshold)
    return std::max(0.0, ADelay + Diff);
  // A long frame absorbs the whole lead in one step: 0.2 with Diff 0.15 gives 0.35, where doubling
  // would give 0.4.
  if (Diff >= Threshold && ADelay > SyncFrameDupThreshold)
    return ADelay + Diff;
  if (Diff >= Threshold) {
    // A faster external clock shortens the repeat instead of doubling it.
    if (Master == AV_SYNC_EXTERNAL_CLOCK && extclk.speed != 1.0)
      return ADelay / extclk.speed;
    return 2 * ADelay;
  }
  return ADelay;
}

double TVideoState::VpDuration(const TFFFrame &AThis, const TFFFrame &ANext) const {
  // Timestamps on either side of a flush are unrelated, so their difference means nothing.
  if (AThis.serial != ANext.serial)
    return 0.0;
  const double Duration = ANext.pts - AThis.pts;
  // An unusable gap, such as a backward timestamp, falls back to the frame's own duration.
  if (std::isnan(Duration) || Duration <= 0 || Duration > max_frame_duration)
    return AThis.duration;
  return Duration;
}

void TVideoState::UpdateVideoPts(double APts, int ASerial) {
  vidclk.Set(APts, ASerial);
  extclk.SyncToSlave(vidclk);
}

int TVideoState::SynchronizeAudio(int ANbSamples) {
  if (GetMasterSyncType() == AV_SYNC_AUDIO_MASTER)
    return ANbSamples;
  const double Diff = audclk.Get() - GetMasterClock();
  if (std::isnan(Diff) || std::fabs(Diff) >= NoSyncThreshold) {
    // Too far apart to correct by resampling: start averaging afresh.
    audio_diff_avg_count = 0;
    audio_diff_cum = 0;
    return ANbSamples;
  }
  // A decaying sum of the differences; multiplying by (1 - coefficient) below turns it into a
  // weighted average.
  audio_diff_cum = Diff + audio_diff_avg_coef * audio_diff_cum;
  // The first 20 measurements only feed the average and correct nothing.
  if (audio_diff_avg_count < AudioDiffAvgNb) {
    ++audio_diff_avg_count;
    return ANbSamples;
  }
  const double Avg = audio_diff_cum * (1.0 - audio_diff_avg_coef);
  int Wanted = ANbSamples;
  if (std::fabs(Avg) >= audio_diff_threshold) {
    // The average decides whether to correct, the latest Diff by how much. Audio ahead means more
    // samples: 1024 at 48000 Hz with Diff 0.01 asks for 1504, which the 10 percent limit cuts to
    // 1126.
    Wanted = ANbSamples + int(Diff * audio_src.freq);
    const int MinSamples = ANbSamples * (100 - SampleCorrectionPercentMax) / 100;
    const int MaxSamples = ANbSamples * (100 + SampleCorrectionPercentMax) / 100;
    Wanted = std::clamp(Wanted, MinSamples, MaxSamples);
  }
  av_log(nullptr, AV_LOG_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n", Diff, Avg,
         Wanted - ANbSamples, audio_clock, audio_diff_threshold);
  return Wanted;
}

void TVideoState::UpdateSampleDisplay(const int16_t *ASamples, int ASize) {
  std::lock_guard<std::mutex> Guard(sample_lock);
  int Count = ASize / int(sizeof(int16_t));
  while (Count > 0) {
    // Copies up to the end of the ring at most; a block crossing the end continues at index 0 in
    // the next pass.
    const int Len = std::min(Count, SampleArraySize - sample_array_index);
    std::copy(ASamples, ASamples + Len, sample_array.begin() + sample_array_index);
    ASamples += Len;
    sample_array_index += Len;
    if (sample_array_index >= SampleArraySize)
      sample_array_index = 0;
    Count -= Len;
  }
}

bool StreamHasEnoughPackets(const AVStream *AStream, int AStreamIndex, const TPacketQueue &AQueue) {
  // An absent or aborted stream counts as filled, so it cannot hold up a caller waiting for all
  // streams.
  if (AStreamIndex < 0 || AQueue.abort_request)
    return true;
  if (AStream && (AStream->disposition & AttachedPicDisposition))
    return true;
  if (AQueue.nb_packets <= MinFrames)
    return false;
  const int64_t Duration = AQueue.duration;
  // More than 25 packets must also span over one second: 1500 ticks of 1/1000 s suffice, 800 do
  // not. A total duration of 0 leaves the packet count to decide.
  return Duration == 0 || (AStream && av_q2d(AStream->time_base) * double(Duration) > 1.0);
}

} // namespace ostrelix
