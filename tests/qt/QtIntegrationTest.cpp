// The Qt integration: main-thread calls woken by Qt's event loop, the
// message-box handler, QPainter on the library's bitmaps and the player's
// host widget.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <string>

#include "QtTestSupport.h"
#include "platform/Dialogs.h"
#include "platform/Threads.h"
#include "player/FFPlay.h"
#include "qt/PlayerHost.h"
#include "qt/QtIntegration.h"
#include "qt/QtPainter.h"

namespace ostrelix {
namespace {

TEST(QtIntegrationTest, CallInMainThread_Completes_WhileMainThreadRunsEventLoop) {
  ASSERT_TRUE(QtIntegrationInstalled());
  QEventLoop Loop;
  bool RanInMain = false;
  std::atomic<bool> Returned{false};
  // Only the wake-up can end this loop: nothing else calls CheckSynchronize
  // and no timer runs; the guard below only keeps a broken wake-up from
  // hanging the run.
  TAnonymousThread Worker([&](TAnonymousThread &) {
    Synchronize([&] {
      RanInMain = IsMainThread();
      Loop.quit();
    });
    Returned = true;
  });
  test::THangGuard Guard(Loop);
  Worker.Start();
  Loop.exec();
  EXPECT_FALSE(Guard.Fired());
  Worker.WaitFor();
  EXPECT_TRUE(RanInMain);
  EXPECT_TRUE(Returned);
}

TEST(QtIntegrationTest, MessageBox_IsQMessageBox_FromWorkerThread) {
  test::TDialogCloser<QMessageBox> Closer;
  TAnonymousThread Worker([](TAnonymousThread &) {
    ShowMessageBox("the text", "the caption", TMsgIcon::Warning);
  });
  QEventLoop Loop;
  test::THangGuard Guard(Loop);
  Closer.OnClosed = [&] { Loop.quit(); };
  Worker.Start();
  Loop.exec();
  Worker.WaitFor();
  ASSERT_EQ(Closer.Seen.size(), 1u);
  EXPECT_EQ(Closer.Seen[0].Title, "the caption");
  EXPECT_EQ(Closer.Seen[0].Text, "the text");
  EXPECT_EQ(Closer.Seen[0].Icon, int(QMessageBox::Warning));
  EXPECT_TRUE(Closer.Seen[0].InMainThread);
}

TEST(QtIntegrationTest, BitmapPainter_DrawsUpright_InEveryPixelFormat) {
  const TPixelFormat Formats[] = {pf8bit, pf15bit, pf16bit, pf24bit, pf32bit};
  const TColor Red = RGBColor(255, 0, 0), White = RGBColor(255, 255, 255);
  for (TPixelFormat Format : Formats) {
    SCOPED_TRACE(Format);
    TBitmap Bitmap(10, 8, Format), Expected(1, 1, Format);
    Bitmap.Fill(White);
    // What the format stores for pure red and white.
    Expected.SetPixel(0, 0, Red);
    const TColor StoredRed = Expected.Pixel(0, 0);
    Expected.SetPixel(0, 0, White);
    const TColor StoredWhite = Expected.Pixel(0, 0);
    {
      TBitmapPainter Painter(Bitmap.Canvas());
      ASSERT_TRUE(Painter.isActive());
      EXPECT_EQ(Bitmap.Canvas().LockCount(), 1);
      // Columns 2..5 of rows 1..3, counted from the top.
      Painter.fillRect(QRect(2, 1, 4, 3), QColor(255, 0, 0));
    }
    EXPECT_EQ(Bitmap.Canvas().LockCount(), 0);
    for (int Y = 0; Y < 8; ++Y)
      for (int X = 0; X < 10; ++X) {
        const bool Inside = X >= 2 && X <= 5 && Y >= 1 && Y <= 3;
        EXPECT_EQ(Bitmap.Pixel(X, Y), Inside ? StoredRed : StoredWhite) << X << "," << Y;
      }
  }
}

TEST(QtIntegrationTest, BitmapPainter_PaintsSelectedBitmap_OfDeviceContext) {
  TBitmap Bitmap(4, 4, pf24bit);
  TDeviceContext DC;
  {
    TBitmapPainter Painter(&DC); // nothing selected: nothing to paint on
    EXPECT_FALSE(Painter.isActive());
  }
  DC.SelectObject(&Bitmap);
  {
    TBitmapPainter Painter(&DC);
    Painter.fillRect(QRect(0, 0, 2, 1), QColor(0, 0, 255));
  }
  EXPECT_EQ(Bitmap.Pixel(1, 0), RGBColor(0, 0, 255));
  EXPECT_EQ(Bitmap.Pixel(1, 3), RGBColor(0, 0, 0));
}

TEST(QtIntegrationTest, PlayerHost_ForwardsItsSize_ToPlayer) {
  TFFPlayer Player;
  TPlayerHostWidget Host;
  Host.resize(120, 60);
  Host.show();
  Host.SetPlayer(&Player);
  EXPECT_NE(Host.ScreenHandle(), 0u);
  const qreal Ratio = Host.devicePixelRatioF();
  EXPECT_EQ(Player.ScreenWidth(), qRound(120 * Ratio));
  Host.resize(200, 90);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(Player.ScreenWidth(), qRound(200 * Ratio));
  EXPECT_EQ(Player.ScreenHeight(), qRound(90 * Ratio));
  Host.SetPlayer(nullptr);
}

} // namespace
} // namespace ostrelix
