// The preview shown when pass 1 is done refines while pass 2 runs: the view
// draws the finer tiles of pass 2 as they arrive, before the stitch has
// finished.
#include "uploader/StitcherWindow.h"

#include <QImage>
#include <QTest>

#include <memory>

#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/GatedStitchSteps.h"
#include "tests/uploader/support/GlTestMain.h"
#include "uploader/QOsgWidget.h"
#include "uploader/Settings.h"
#include "velmora-common/ImageLayout.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

constexpr int kLong = 120000;  // ms: generous on a loaded machine

// Pixels drawn from tiles of pass 2: the test tiles' blue grows by 60 a
// level, so levels 0 and 1 (the preview) stay below 80 and levels 2 and 3
// lie above 110.
int pass2_pixels(QImage const& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (qBlue(p) > 110 && qBlue(p) < 220 && (qRed(p) != qBlue(p) || qGreen(p) != qBlue(p))) ++count;
    }
  return count;
}

}  // namespace

class StitcherWindowStitchGlTest : public QObject {
  Q_OBJECT

 private slots:
  void preview_refines_as_pass2_tiles_arrive() {
    velmora_test::TempDir dir;
    create_settings(QString::fromStdString(dir / "settings.ini"));
    StitcherDialogs const saved = stitcher_dialogs();
    stitcher_dialogs().save_file_name = [&](QWidget*, QString const&, QString const&, QString const&) {
      return QString::fromStdString(dir / "trip.velmora");
    };

    auto steps = std::make_shared<velmora_test::GatedSteps>();
    steps->gate = "blend_pass2";
    steps->subtrees_before_hold = 1;
    {
      StitcherWindow window(nullptr, steps);
      ImageLayout& layout = window.m_stitcher->m_image_layout;
      layout.m_major_size = 2;
      for (int i = 0; i < 4; ++i) {
        auto picture = std::make_shared<VelmoraStitcherImage>(dir / ("IMG_" + std::to_string(i) + ".JPG"));
        picture->m_thumbnail.set_size(8, 6);  // as intake leaves it: nothing is read again
        picture->m_metadata.m_exposure.set_value(0.0625);  // equal exposures: no warning
        layout.m_images.push_back(picture);
      }
      layout.update_layout();

      window.on_doneSelectButton_clicked();
      QTRY_COMPARE_WITH_TIMEOUT(window.m_stitch_mode, StitcherWindow::STITCH_PASS2_MODE, kLong);
      QCOMPARE(window.ui.tabWidget->currentIndex(), 2);
      window.resize(900, 600);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      QOsgWidget* view = window.ui.panoramaDisplay;

      // The preview: pass-1 tiles only, until the picture stops changing.
      QImage preview;
      QTRY_VERIFY_WITH_TIMEOUT(
          [&] {
            QImage now = view->grabFramebuffer();
            const bool settled = !now.isNull() && now == preview && now.pixel(now.width() / 2, now.height() / 2) != now.pixel(0, 0);
            preview = now;
            if (!settled) QTest::qWait(200);
            return settled;
          }(),
          kLong);

      // One pass-2 subtree is written while the stitch is still running.
      steps->release = true;
      QTRY_VERIFY_WITH_TIMEOUT(steps->held.load(), kLong);
      QCOMPARE(pass2_pixels(preview), 0);
      QTRY_VERIFY_WITH_TIMEOUT(pass2_pixels(view->grabFramebuffer()) > 1000, kLong);
      QCOMPARE(window.m_stitch_mode, StitcherWindow::STITCH_PASS2_MODE);

      steps->release_rest = true;
      QTRY_COMPARE_WITH_TIMEOUT(window.m_stitch_mode, StitcherWindow::STITCH_FINISHED_MODE, kLong);
      window.hide();
    }
    stitcher_dialogs() = saved;
  }
};

VELMORA_GLTEST_MAIN(StitcherWindowStitchGlTest)

#include "StitcherWindowStitch_gltest.moc"
