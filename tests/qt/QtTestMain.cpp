// The Qt tests' main: a QApplication on Qt's offscreen platform (unless the
// environment names another one, as the screenshot run under Xvfb does) with
// the Qt integration installed, then every test.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "qt/QtIntegration.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication App(argc, argv);
  ostrelix::TQtIntegration Integration;
  return RUN_ALL_TESTS();
}
