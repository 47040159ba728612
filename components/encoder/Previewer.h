// The encoder's window preview: frames about to be encoded, painted into a
// small window that the application's toolkit supplies. The component library
// knows no toolkit: a toolkit integration installs a window factory (the Qt
// integration does), and without one the window preview is unavailable.
//
// Threads: PaintFrame is called by the task's thread, which stores the frame
// and waits while the paint step runs in the main thread (CallInMainThread);
// the window is made, painted, closed by the user and destroyed in the main
// thread only. FClosed is set in the main thread and read by the task's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../platform/Classes.h"
#include "../platform/Graphics.h"

namespace ostrelix {

// A preview window of a toolkit. Main thread only.
class TPreviewWindow {
public:
  virtual ~TPreviewWindow() = default;
  // Shows ABitmap with the caption; the first call shows the window, stays
  // on top, centred, its client area the bitmap's size.
  virtual void Paint(const TBitmap &ABitmap, const std::string &ACaption) = 0;
};

// Makes a window; AOnClose is called (main thread) when the user closes it.
using TPreviewWindowFactory =
    std::function<std::unique_ptr<TPreviewWindow>(std::function<void()> AOnClose)>;
// Installed by a toolkit integration (nullptr removes it). Any thread.
void SetPreviewWindowFactory(TPreviewWindowFactory AFactory);
bool PreviewWindowAvailable();

// The caption of a frame: its time "hh:mm:ss.mmm" (pts + 5 ms, so that a
// time a hair under the millisecond shows as meant), "N/A" when unknown.
std::string PreviewTimeText(int64_t APTS);

class TPreviewer : public TObject {
public:
  TPreviewer();
  // Frees the window in the main thread (waits for it there).
  ~TPreviewer() override;
  TPreviewer(const TPreviewer &) = delete;
  TPreviewer &operator=(const TPreviewer &) = delete;
  std::string ClassName() const override { return "TPreviewer"; }

  // Paints ABitmap (borrowed for the call) unless the window was closed;
  // true while the window is still open.
  bool PaintFrame(TBitmap *ABitmap, int AFrameNumber, int64_t APTS);
  bool Closed() const { return FClosed; }

private:
  // Main thread.
  void PaintStep();

  std::unique_ptr<TPreviewWindow> FForm; // main thread
  // Shared with the window's close handler, which may outlive nothing of
  // ours: the window goes first.
  std::shared_ptr<std::atomic<bool>> FClosedFlag;
  std::atomic<bool> &FClosed;
  // Written by the task's thread just before the paint step, which it waits
  // for.
  TBitmap *FBitmap = nullptr;
  int FFrameNumber = 0;
  int64_t FPTS = 0;
};

} // namespace ostrelix
