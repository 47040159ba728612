// The queues and clocks of the player: packet queues from the reading
// thread to the decoding threads, frame queues from the decoding threads to
// the display and the audio output, the clocks the playback follows, and
// the decoder record of one stream.
//
// Ownership: all of them live inside a playback's state (FFBasePlayState.h)
// and are created and freed with it by the thread that opens and closes the
// playback. A packet queue has one producer (the reading thread) and one
// consumer (its decoding thread); a frame queue one producer (a decoding
// thread) and one consumer (the display or the audio output); each queue's
// mutex guards its counters. The clocks are read by any thread; the audio
// output writes the audio clock, the display the video clock, both the
// external clock.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../decoder/FFDecode.h"
#include "../foundation/FFBaseComponent.h"
#include "../foundation/FFLoad.h"
#include "../foundation/SDL2Stubs.h"
#include "../foundation/SoundTouchStubs.h"
#include "../logging/FFLog.h"
#include "../platform/Events.h"
#include "../platform/Graphics.h"
#include "../platform/SyncObjs.h"
#include "../platform/Threads.h"
#include "../utilities/FFDeleters.h"
#include "../utilities/FFUtils.h"


namespace ostrelix {

class TFFBasePlayer;

// ---- Public enumerations ------------------------------------------------------

enum TPlayState { psPlay, psPause, psResume, psStep, psStop, psEnd };
enum TRepeatType { rtNone, rtStop, rtLoop, rtPause, rtRewind, rtEnd };
enum Tav_sync_type { stAudio, stVideo, stExternal };
enum TShowMode { smDefault, smVideo, smWaves, smRDFT, smNone };
// TSeekFlag and TSeekFlags are the decoder's (FFDecode.h).

enum _Tav_sync_type { AV_SYNC_AUDIO_MASTER, AV_SYNC_VIDEO_MASTER, AV_SYNC_EXTERNAL_CLOCK };
enum _TShowMode {
  SHOW_MODE_AUTO,
  SHOW_MODE_VIDEO,
  SHOW_MODE_WAVES,
  SHOW_MODE_RDFT,
  SHOW_MODE_NONE,
  SHOW_MODE_NB
};

// ---- Limits --------------------------------------------------------------------

constexpr int MaxQueueSize = 15 * 1024 * 1024; // bytes in all packet queues together
constexpr int MinFrames = 25;                  // packets a queue needs to count as filled
constexpr int ExternalClockMinFrames = 2;
constexpr int ExternalClockMaxFrames = 10;
constexpr double ExternalClockSpeedMin = 0.900;
constexpr double ExternalClockSpeedMax = 1.010;
constexpr double ExternalClockSpeedStep = 0.001;
constexpr double SyncThresholdMin = 0.04;
constexpr double SyncThresholdMax = 0.1;
constexpr double SyncFrameDupThreshold = 0.1;
constexpr double NoSyncThreshold = 10.0;
constexpr int SampleCorrectionPercentMax = 10;
constexpr int AudioDiffAvgNb = 20;
constexpr int SampleArraySize = 8 * 65536;
constexpr int VideoPictureQueueSize = 3;
constexpr int SubPictureQueueSize = 16;
constexpr int SampleQueueSize = 9;
constexpr int FrameQueueSize = 16;
constexpr int AttachedPicDisposition = 0x400;

// ---- Packet queue --------------------------------------------------------------

// One queued packet. A flush marker carries no packet; it starts a new serial.
struct TMyAVPacketList {
  AVPacket *pkt = nullptr; // owned (av_packet_alloc); nullptr for a flush marker
  bool flush = false;
  TMyAVPacketList *next = nullptr;
  int serial = 0;
};

// Compressed packets from the reading thread to one decoding thread.
// Any thread: every field is written under `mutex`; the counters, the
// serial, the abort flag and the end-of-input mark may also be read without
// it (a momentarily stale value is harmless to the readers).
struct TPacketQueue {
  TMyAVPacketList *first_pkt = nullptr;
  TMyAVPacketList *last_pkt = nullptr;
  std::atomic<int> nb_packets{0};
  std::atomic<int> size{0};          // payload bytes plus one node record per packet
  std::atomic<int64_t> duration{0};  // stream time base
  std::atomic<int> abort_request{1}; // closed until started
  std::atomic<int> serial{0};
  SDL_mutex *mutex = nullptr;
  SDL_cond *cond = nullptr;
  std::atomic<int> eof{0}; // end of input reached and nothing left

  // 0, or -12 with AError set ("SDL_CreateMutex(): %s" / "SDL_CreateCond(): %s").
  int Init(std::string &AError);
  void Destroy();
  // Opens the queue and puts a flush marker (serial 1 on a fresh queue).
  void Start();
  void Abort();
  void Flush();
  // Moves APacket's reference into the queue (APacket is left blank). -1
  // when the queue is aborted; the packet is then unreferenced.
  int Put(AVPacket *APacket);
  int PutFlush();
  // An empty packet of the stream: the end-of-stream signal for a decoder.
  int PutNullPacket(AVPacket *AScratch, int AStreamIndex);
  // 1 with the oldest packet moved into APacket (AFlush true and APacket
  // blank for a flush marker), 0 when empty and not blocking, -1 when aborted.
  int Get(AVPacket *APacket, bool ABlock, int *ASerial, bool *AFlush);
  // Sets the end-of-input mark (reading thread).
  void MarkEof();

private:
  int PutLocked(AVPacket *APacket, bool AFlush);
};

// ---- Frame queue ---------------------------------------------------------------

// One decoded picture, subtitle or audio frame.
struct TFFFrame {
  AVFrame *frame = nullptr; // allocated once per used slot
  AVSubtitle sub{};
  int serial = 0;
  double pts = 0;      // seconds, NaN when unknown
  double duration = 0; // seconds
  int64_t pos = 0;     // byte position of the source packet
  int width = 0;
  int height = 0;
  int format = 0;
  AVRational sar{0, 1};
  int uploaded = 0;
  int flip_v = 0;
};

// A fixed ring of decoded frames from one decoding thread (the only writer)
// to the display or the audio output (the only reader). `mutex` guards the
// counters; each side owns its own index.
struct TFrameQueue {
  TFFFrame queue[FrameQueueSize];
  int rindex = 0; // reader's; changed under `mutex` (LastPos reads it anywhere)
  int windex = 0; // writer's
  std::atomic<int> size{0};
  int max_size = 0;
  int keep_last = 0;
  std::atomic<int> rindex_shown{0};
  SDL_mutex *mutex = nullptr;
  SDL_cond *cond = nullptr;
  TPacketQueue *pktq = nullptr; // the feeding queue; outlives this one

  // max_size := min(AMaxSize, 16). 0, or -12 with AError set.
  int Init(TPacketQueue *APacketQueue, int AMaxSize, int AKeepLast, std::string &AError);
  void Destroy();
  void Signal();
  TFFFrame *Peek();
  TFFFrame *PeekNext();
  TFFFrame *PeekLast();
  // nullptr when the packet queue was aborted meanwhile.
  TFFFrame *PeekWritable();
  // nullptr when aborted, or when the input has ended and nothing is left.
  TFFFrame *PeekReadable();
  void Push();
  void Next();
  int NbRemaining() const;
  // Byte position of the frame shown last, -1 when it is stale or none.
  int64_t LastPos();

private:
  static void UnrefItem(TFFFrame &AFrame);
};

// ---- Clocks ----------------------------------------------------------------------

// A time line in seconds. The audio output writes the audio clock, the
// display the video clock, both the external clock, and any thread reads
// them: every field is atomic, and FLock keeps an update of the four values
// of a setting and a reading of them consistent.
struct TClock {
  std::atomic<double> pts{0};          // value at the last update
  std::atomic<double> pts_drift{0};    // pts minus the time of the last update
  std::atomic<double> last_updated{0}; // monotonic seconds
  std::atomic<double> speed{1.0};
  std::atomic<int> serial{0};
  std::atomic<int> paused{0};
  const std::atomic<int> *queue_serial = nullptr; // the feeding queue's; nullptr: our own
  std::atomic<bool> check_serial{true};           // a stale serial reads as NaN

  double Get() const;
  // The value also while the serial is stale (a position is better than none).
  double GetIgnoringSerial() const;
  void SetAt(double APts, int ASerial, double ATime);
  void Set(double APts, int ASerial);
  void SetSpeed(double ASpeed);
  // AQueueSerial nullptr: the clock follows its own serial (external clock).
  // Before the threads that use the clock start.
  void Init(const std::atomic<int> *AQueueSerial);
  void SyncToSlave(const TClock &ASlave);

private:
  double GetLocked(bool ACheckSerial) const;
  void SetAtLocked(double APts, int ASerial, double ATime);
  mutable std::mutex FLock;
};

// Monotonic seconds.
double NowSeconds();

// Holds an SDL mutex for a scope.
class TSDLLock {
public:
  explicit TSDLLock(SDL_mutex *AMutex) : FMutex(AMutex) { SDL_LockMutex(FMutex); }
  ~TSDLLock() { SDL_UnlockMutex(FMutex); }
  TSDLLock(const TSDLLock &) = delete;
  TSDLLock &operator=(const TSDLLock &) = delete;

private:
  SDL_mutex *FMutex;
};

// ---- Decoder record and audio parameters ---------------------------------------

// One stream's decoder. Used by its decoding thread; `finished` is also read
// by the reading thread. Opened and freed by the thread that opens and
// closes the stream component, while the decoding thread is not running.
struct TDecoder {
  AVPacket *pkt = nullptr; // the packet being decoded; a subtitle's kept back
  TPacketQueue *queue = nullptr;
  std::unique_ptr<TStreamDecoder> core; // owns the codec context
  AVCodecContext *avctx = nullptr;      // core's context
  int pkt_serial = 0;
  std::atomic<int> finished{0}; // serial whose end the decoder has reached
  int packet_pending = 0;
  SDL_cond *empty_queue_cond = nullptr; // the state's continue_read_thread
  int64_t start_pts = 0;
  AVRational start_pts_tb{0, 1};
  int64_t next_pts = 0;
  AVRational next_pts_tb{0, 1};
  SDL_Thread *decoder_tid = nullptr;
};

struct TAudioParams {
  int freq = 0;
  int channels = 0;
  int64_t channel_layout = 0;
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int frame_size = 0; // bytes of one sample in all channels
  int bytes_per_sec = 0;
};

bool StreamHasEnoughPackets(const AVStream *AStream, int AStreamIndex, const TPacketQueue &AQueue);

} // namespace ostrelix
