/*
 * Paints frames handed over by an encoding thread into a toolkit window, made through an
 * installable factory. PaintFrame stores the frame and has PaintStep run in the main thread; the
 * first non-empty bitmap creates the window. Once the user closes it the shared flag stays set, so
 * later frames are refused.
 */
#include "Previewer.h"

#include <mutex>

extern "C" {
#include <libavutil/avutil.h>
}

#include "../foundation/MyUtils.h"

namespace ostrelix {

namespace {

std::mutex &FactoryLock() {
  static std::mutex Lock;
  return Lock;
}

TPreviewWindowFactory &Factory() {
  static TPreviewWindowFactory Value;
  return Value;
}

TPreviewWindowFactory CurrentFactory() {
  std::lock_guard<std::mutex> Guard(FactoryLock());
  return Factory();
}

} // namespace

void SetPreviewWindowFactory(TPreviewWindowFactory AFactory) {
  std::lock_guard<std::mutex> Guard(FactoryLock());
  Factory() = std::move(AFactory);
}

bool PreviewWindowAvailable() {
  std::lock_guard<std::mutex> Guard(FactoryLock());
  return static_cast<bool>(Factory());
}

// APTS is in microseconds: 1995000 + 5000 gives 2000 ms, "00:00:02.000". Hours don't wrap at 24.
std::string PreviewTimeText(int64_t APTS) {
  if (APTS == AV_NOPTS_VALUE)
    return "N/A";
  const int64_t Ms = (APTS + 5000) / 1000;
  const int64_t Seconds = Ms / 1000;
  return Format("%.2d:%.2d:%.2d.%.3d", int(Seconds / 3600), int(Seconds / 60 % 60),
                int(Seconds % 60), int(Ms % 1000));
}

TPreviewer::TPreviewer()
    : FClosedFlag(std::make_shared<std::atomic<bool>>(false)), FClosed(*FClosedFlag) {}

TPreviewer::~TPreviewer() {
  if (!FForm)
    return;
  try {
    CallInMainThread([this] { FForm.reset(); });
  } catch (...) {
    // A window that cannot be closed in the main thread stays with it.
  }
}

bool TPreviewer::PaintFrame(TBitmap *ABitmap, int AFrameNumber, int64_t APTS) {
  if (FClosed)
    return false;
  FBitmap = ABitmap;
  FFrameNumber = AFrameNumber;
  FPTS = APTS;
  CallInMainThread([this] { PaintStep(); });
  // Still true when no factory is installed and nothing was painted.
  return !FClosed;
}

void TPreviewer::PaintStep() {
  if (FClosed || !FBitmap || FBitmap->Empty())
    return;
  if (!FForm) {
    // A copy, so the factory runs without the lock held.
    TPreviewWindowFactory Make = CurrentFactory();
    if (!Make)
      return;
    // Weak, so a handler that outlives the previewer sets nothing.
    std::weak_ptr<std::atomic<bool>> Closed = FClosedFlag;
    FForm = Make([Closed] {
      if (auto Flag = Closed.lock())
        *Flag = true;
    });
    if (!FForm)
      return;
  }
  FForm->Paint(*FBitmap, PreviewTimeText(FPTS));
}

} // namespace ostrelix
