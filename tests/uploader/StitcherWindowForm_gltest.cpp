// The stitcher window's form shown under X on its Show tab: the panorama
// view gets its OpenGL context and paints without a GL error.
#include "uploader/StitcherWindowForm.h"

#include <QMainWindow>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QTest>

#include "tests/uploader/support/GlTestMain.h"
#include "uploader/QOsgWidget.h"

class StitcherWindowFormGlTest : public QObject {
  Q_OBJECT

 private slots:
  void show_tab_initialises_the_view() {
    QMainWindow window;
    Ui_StitcherWindowClass ui;
    ui.setupUi(&window);
    ui.tabWidget->setCurrentIndex(2);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QOsgWidget* view = ui.panoramaDisplay;
    QVERIFY(QTest::qWaitFor([&] { return view->paint_count() > 0; }, 30000));
    QVERIFY(view->isValid());
    QVERIFY(view->width() > 100 && view->height() > 100);
    view->makeCurrent();
    // GL error flags stay set until read: any error of the set-up or of the
    // first frames shows here.
    const GLenum error = view->context()->functions()->glGetError();
    view->doneCurrent();
    QCOMPARE(error, GLenum(GL_NO_ERROR));
  }
};

VELMORA_GLTEST_MAIN(StitcherWindowFormGlTest)

#include "StitcherWindowForm_gltest.moc"
