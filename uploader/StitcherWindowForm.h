// The stitcher window's form: every widget, menu and action of
// StitcherWindow.ui under its object name, built by setupUi with the Upload
// tab current and the window's on_<object>_<signal> slots connected by name.
//
// The Upload tab's three texts name the panorama service's host, a setting:
// the form holds them with "%1", which setupUi and retranslateUi replace by
// the public service's first host name.
#pragma once

#include <QString>

// uic's class takes another name here so that the form the window uses can
// add the host to it.
#define Ui_StitcherWindowClass Ui_StitcherWindowClassGenerated
#include "ui_StitcherWindow.h"
#undef Ui_StitcherWindowClass

class Ui_StitcherWindowClass : public Ui_StitcherWindowClassGenerated {
 public:
  // Registers the library's Qt resources (the window icon) first.
  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);

  // The host name the Upload tab shows.
  static QString service_host();

 private:
  void insert_service_host();
};
