// The main function of a QTest program that shows OpenGL widgets: skipped
// (exit code 77) without an X display; otherwise the compatibility-profile
// surface format is set before the application object is built.
#pragma once

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>

#include "uploader/QOsgWidget.h"

#define VELMORA_GLTEST_MAIN(TestClass)                            \
  int main(int argc, char** argv) {                               \
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {    \
      std::puts("DISPLAY is unset: skipped");                     \
      return 77;                                                  \
    }                                                             \
    QOsgWidget::set_default_surface_format();                     \
    QApplication app(argc, argv);                                 \
    TestClass test;                                               \
    return QTest::qExec(&test, argc, argv);                       \
  }
