// Tests of the stitching options dialog on a temporary settings file: its
// form, the switches it loads and stores, and the shooting order it shows and
// gives back.
#include "uploader/AdvancedDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <memory>

#include "tests/common/support/TempDir.h"
#include "uploader/Settings.h"
#include "uploader/StitcherWindow.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/ImageLayout.h"

namespace {

// Each switch pairs a check box, whose object name is also its settings key, with its caption, the
// object name of its help label and that label's rich text.
struct Switch {
  const char* key;
  const char* text;
  const char* label;
  const char* help;
};
const Switch k_switches[] = {
    {"vignetteCorrection", "Vignette correction", "label_5",
     "<small>Automatically removes darkening in periphery of input images from stitched result.</small>"},
    {"draftComposite", "Combine images in draft mode", "label",
     "<small>Draft mode causes seams between images to be visible, but speeds up stitching.</small>"},
    {"halfSize", "Build panorama at 50% scale", "label_2",
     "<small>Using 50% mode will cause a loss of detail, but speeds up stitching.</small>"},
    {"largeBlendRegion", "Use larger blending region", "label_3",
     "<small>A larger blending region is useful if transitions between images are noticeable.</small>"},
    {"mercatorProjection", "Mercator projection instead of spherical/equirectangular", "label_4",
     "<small>The mercator projection doesn't squash objects above or below the horizon, but cannot be used in "
     "Google Earth.</small>"},
};

// A missing widget ends the whole run through qFatal instead of returning null, so callers
// dereference the result without checking and a renamed widget fails loudly with its name.
template <class T>
T* child(QObject const& dialog, const char* name) {
  T* widget = dialog.findChild<T*>(name);
  if (!widget) qFatal("no widget %s", name);
  return widget;
}

// Sets only the three order flags the dialog reads and writes; every other ImageLayout member
// keeps its default.
ImageLayout layout_of(bool row_first, bool rightward, bool downward) {
  ImageLayout layout;
  layout.m_row_first = row_first;
  layout.m_rightward = rightward;
  layout.m_downward = downward;
  return layout;
}

// Answers the options dialog when it appears: ticks "Build panorama at 50%
// scale" and presses the button given.
class DialogAnswer {
 public:
  // The 10 ms timer can fire only while the code under test runs an event loop, so it reaches a
  // dialog shown inside a call such as on_optionsButton_clicked; each tick scans all top-level
  // widgets for a visible AdvancedDialog.
  explicit DialogAnswer(const char* button) {
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, [this, button] {
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<AdvancedDialog*>(widget); dialog && dialog->isVisible()) {
          ++answered;
          child<QCheckBox>(*dialog, "halfSize")->setChecked(true);
          child<QPushButton>(*dialog, button)->click();
        }
    });
    m_timer.start();
  }
  // Counts the dialogs answered; a count above one would mean the pressed button did not close the
  // dialog before the next tick.
  int answered = 0;

 private:
  // Owned by value, so destroying the answer stops the polling; the test scopes it so no later
  // dialog is answered by accident.
  QTimer m_timer;
};

}  // namespace

class AdvancedDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TempDir> m_dir;

 private slots:
  // Qt Test calls this before every slot; the loops below also call it by hand so each pass starts
  // from an empty settings file in a new directory.
  void init() {
    m_dir = std::make_unique<velmora_test::TempDir>();
    create_settings(QString::fromStdString(*m_dir / "settings.ini"));
  }

  // Checks captions, help texts and object names together, since the other tests find widgets only
  // by these names; column-first rightward is the choice checked by default.
  void form() {
    AdvancedDialog dialog;
    QCOMPARE(dialog.windowTitle(), QString("Options"));
    QCOMPARE(child<QGroupBox>(dialog, "arrangementGroup")->title(), QString("Image Shooting Order"));
    QCOMPARE(child<QGroupBox>(dialog, "optionsGroup")->title(), QString("Stitching Options"));
    QCOMPARE(child<QPushButton>(dialog, "okButton")->text(), QString("OK"));
    QCOMPARE(child<QPushButton>(dialog, "cancelButton")->text(), QString("Cancel"));
    for (Switch const& s : k_switches) {
      QCOMPARE(child<QCheckBox>(dialog, s.key)->text(), QString(s.text));
      QCOMPARE(child<QLabel>(dialog, s.label)->text(), QString(s.help));
    }
    struct Order {
      const char *button, *text, *picture;
    };
    for (Order const& o : {Order{"colRightButton", "Cols, right", "colRightPic"},
                           Order{"colLeftButton", "Cols, left", "colLeftPic"},
                           Order{"rowDownButton", "Rows, down", "rowDownPic"},
                           Order{"rowUpButton", "Rows, up", "rowUpPic"}}) {
      QCOMPARE(child<QRadioButton>(dialog, o.button)->text(), QString(o.text));
      QVERIFY(child<QPushButton>(dialog, o.picture)->text().isEmpty());
      QVERIFY(child<QPushButton>(dialog, o.picture)->isFlat());
    }
    QVERIFY(child<QRadioButton>(dialog, "colRightButton")->isChecked());
  }

  // The values 2 and 0 are Qt::Checked and Qt::Unchecked as integers; mercatorProjection is never
  // written, so its box must start unticked.
  void switches_start_from_the_settings() {
    // Booleans as the window's construction writes them, check states as
    // OK writes them, and an absent key.
    g_settings->setValue("vignetteCorrection", true);
    g_settings->setValue("draftComposite", false);
    g_settings->setValue("halfSize", 2);
    g_settings->setValue("largeBlendRegion", 0);
    AdvancedDialog dialog;
    QVERIFY(child<QCheckBox>(dialog, "vignetteCorrection")->isChecked());
    QVERIFY(!child<QCheckBox>(dialog, "draftComposite")->isChecked());
    QVERIFY(child<QCheckBox>(dialog, "halfSize")->isChecked());
    QVERIFY(!child<QCheckBox>(dialog, "largeBlendRegion")->isChecked());
    QVERIFY(!child<QCheckBox>(dialog, "mercatorProjection")->isChecked());
  }

  // After OK, halfSize reads back as 2, the checked state, and the stitch thread's toBool() turns
  // 2 into true and 0 into false; after Cancel, vignetteCorrection is the file's only key.
  void ok_stores_check_states_and_cancel_nothing() {
    for (bool ok : {true, false}) {
      init();
      g_settings->setValue("vignetteCorrection", true);
      AdvancedDialog dialog;
      child<QCheckBox>(dialog, "halfSize")->setChecked(true);
      child<QCheckBox>(dialog, "vignetteCorrection")->setChecked(false);
      child<QPushButton>(dialog, ok ? "okButton" : "cancelButton")->click();
      QCOMPARE(dialog.result(), int(ok ? QDialog::Accepted : QDialog::Rejected));
      // Flushes g_settings so the separate QSettings object below reads what the dialog stored.
      g_settings->sync();
      QSettings file(QString::fromStdString(*m_dir / "settings.ini"), QSettings::IniFormat);
      if (ok) {
        QCOMPARE(file.value("halfSize").toInt(), 2);
        QCOMPARE(file.value("vignetteCorrection").toInt(), 0);
        QCOMPARE(file.value("mercatorProjection").toInt(), 0);
        // As the stitch thread reads its switches.
        QVERIFY(g_settings->value("halfSize", false).toBool());
        QVERIFY(!g_settings->value("vignetteCorrection", false).toBool());
      } else {
        QVERIFY(!file.contains("halfSize"));
        QVERIFY(file.value("vignetteCorrection").toBool());
        QCOMPARE(file.allKeys().size(), 1);
      }
    }
  }

  // Each case shows a layout, checks which radio button it selects, then applies it unchanged; for
  // example the column-first leftward upward layout shows "Cols, left" and comes back with
  // downward set to true.
  void shows_and_applies_the_shooting_order() {
    struct Case {
      bool row_first, rightward, downward;
      const char* shown;
      bool after_rightward, after_downward;  // after OK without a change
    };
    for (Case const& c : {Case{false, true, true, "colRightButton", true, true},
                          Case{false, false, false, "colLeftButton", false, true},
                          Case{true, false, true, "rowDownButton", true, true},
                          Case{true, false, false, "rowUpButton", true, false}}) {
      AdvancedDialog dialog;
      ImageLayout layout = layout_of(c.row_first, c.rightward, c.downward);
      dialog.show_order(layout);
      QVERIFY2(child<QRadioButton>(dialog, c.shown)->isChecked(), c.shown);
      dialog.apply_order(layout);
      QCOMPARE(layout.m_row_first, c.row_first);
      QCOMPARE(layout.m_rightward, c.after_rightward);
      QCOMPARE(layout.m_downward, c.after_downward);
    }
    // Another choice sets all three flags.
    AdvancedDialog dialog;
    ImageLayout layout = layout_of(false, false, false);
    dialog.show_order(layout);
    child<QRadioButton>(dialog, "rowUpButton")->click();
    dialog.apply_order(layout);
    QVERIFY(layout.m_row_first && layout.m_rightward && !layout.m_downward);
  }

  // Each click on a flat picture button must check its radio button and leave exactly one of them
  // checked, whatever was checked before.
  void a_picture_checks_its_choice() {
    AdvancedDialog dialog;
    dialog.show();
    struct Pair {
      const char *picture, *button;
    };
    for (Pair const& p : {Pair{"rowDownPic", "rowDownButton"}, Pair{"colLeftPic", "colLeftButton"},
                          Pair{"rowUpPic", "rowUpButton"}, Pair{"colRightPic", "colRightButton"}}) {
      QTest::mouseClick(child<QPushButton>(dialog, p.picture), Qt::LeftButton);
      QVERIFY2(child<QRadioButton>(dialog, p.button)->isChecked(), p.button);
      int checked = 0;
      for (auto* radio : dialog.findChildren<QRadioButton*>()) checked += radio->isChecked();
      QCOMPARE(checked, 1);
    }
  }

  // The layout is held by reference into the window's stitcher, so the checks see what the dialog
  // applied; with Cancel all three flags stay false.
  void the_window_applies_the_order_and_the_next_window_resets_the_switches() {
    for (bool ok : {false, true}) {
      init();
      auto window = std::make_unique<StitcherWindow>();
      ImageLayout& layout = window->m_stitcher->m_image_layout;
      layout.m_row_first = false;
      layout.m_rightward = false;
      layout.m_downward = false;
      {
        DialogAnswer answer(ok ? "okButton" : "cancelButton");
        window->on_optionsButton_clicked();
        // Exactly one dialog was answered, and the call has returned, so it did not wait past the
        // answer.
        QCOMPARE(answer.answered, 1);
      }
      QVERIFY(!layout.m_row_first && !layout.m_rightward);
      // With OK the dialog shows the all-false layout as "Cols, left" and applying that choice
      // sets only downward; halfSize, ticked by the answer, is stored only on OK.
      QCOMPARE(layout.m_downward, ok);  // "Cols, left" is column-first, leftward, downward
      QCOMPARE(g_settings->value("halfSize", false).toBool(), ok);
      // The old window is destroyed before the new one is built, so the reset below comes from the
      // new window's construction alone.
      window.reset();
      window = std::make_unique<StitcherWindow>();
      // The fallback is true, so this passes only when the new window has stored false, not when
      // the key is merely absent.
      QVERIFY(!g_settings->value("halfSize", true).toBool());
    }
  }
};

// QTEST_MAIN creates the QApplication that the widgets and timers need and runs each private slot
// in turn, with init before each one.
QTEST_MAIN(AdvancedDialogTest)
#include "AdvancedDialog_qtest.moc"
