// Tests of the stitcher window's form, built on a plain main window and not
// shown: every named object with its kind and text, the current tab, the
// field settings, the menus and the Upload tab's focus order.
#include "uploader/StitcherWindowForm.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <memory>

#include "uploader/QOsgWidget.h"

namespace {

// The form on a window of its own.
struct Form {
  // Every test builds its own Form, so no slot sees a change made by another.
  Form() { ui.setupUi(&window); }
  QMainWindow window;
  Ui_StitcherWindowClass ui;
};

// What the user reads on an object of the form: a label's or button's text,
// a group box's or menu's title, an action's text.
QString shown_text(QObject* object) {
  // The casts are tried in order and the first match wins; QAbstractButton covers both the push
  // buttons and the check box.
  if (auto* label = qobject_cast<QLabel*>(object)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(object)) return button->text();
  if (auto* box = qobject_cast<QGroupBox*>(object)) return box->title();
  if (auto* menu = qobject_cast<QMenu*>(object)) return menu->title();
  if (auto* action = qobject_cast<QAction*>(object)) return action->text();
  // A line edit on a freshly built form holds no typed text, so its rows expect an empty string.
  if (auto* line = qobject_cast<QLineEdit*>(object)) return line->text();
  // Tab widgets, spin boxes, frames, progress bars, table views and the status bar match none of
  // the casts; their empty result equals a row's "" because QString compares null and empty
  // strings as equal.
  return QString();
}

// A menu's entries: object names of actions and submenus, "-" for a separator.
QStringList entries(QMenu* menu) {
  QStringList names;
  // actions() lists the entries in display order, so the result can be compared to an expected
  // sequence as it stands.
  for (QAction* action : menu->actions()) {
    if (action->isSeparator())
      names << "-";
    else if (action->menu())
      names << action->menu()->objectName();
    else
      names << action->objectName();
  }
  return names;
}

}  // namespace

// One data-driven check covers every named object, and the other slots each check a single aspect
// of the same form.
class StitcherWindowFormTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls this before objects_have_their_kind_and_text and then runs that slot once for
  // each row added here.
  void objects_have_their_kind_and_text_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    // Texts that carry the host are built from the same call the form uses, so the rows hold
    // whatever host it returns.
    const QString host = Ui_StitcherWindowClass::service_host();
    // text is a QString so that rows can concatenate the host into it, while the plain literals
    // convert implicitly.
    struct Row {
      const char* name;
      const char* kind;
      QString text;
    };
    const Row rows[] = {
        {"tabWidget", "QTabWidget", ""},
        {"menuBar", "QMenuBar", ""},
        {"statusBar", "QStatusBar", ""},
        // Select Images
        {"label", "QLabel", "<font size=+2>Select and arrange images</font>"},
        {"majorSizeBox", "QGroupBox", "Number of rows"},
        {"majorSizeSpinBox", "QSpinBox", ""},
        {"addImagesButton", "QPushButton", "Add Images"},
        {"removeImagesButton", "QPushButton", "Remove Images"},
        {"undoImagesButton", "QPushButton", "Undo"},
        {"redoImagesButton", "QPushButton", "Redo"},
        {"line", "QFrame", ""},
        {"optionsButton", "QPushButton", "Options..."},
        {"imageTableView", "QTableView", ""},
        {"doneSelectButton", "QPushButton", "Save selection and Stitch >>"},
        // Stitch
        {"panoramaLabel", "QLabel", "<font size=+2>Stitching...</font>"},
        {"stitchTableView", "QTableView", ""},
        {"stitchProgressBar", "QProgressBar", ""},
        {"pauseStitchButton", "QPushButton", "Pause"},
        {"cancelStitchButton", "QPushButton", "Cancel"},
        // Show Panorama
        {"panoramaDisplay", "QOsgWidget", ""},
        {"showProgressBar", "QProgressBar", ""},
        {"showDoneButton", "QPushButton", "Upload >>"},
        {"infoLabel", "QLabel", ""},
        {"stitcherNotesButton", "QPushButton", "More Stitcher Notes"},
        // Upload
        {"titleGroupBox", "QGroupBox", "1. Enter information about your panorama.  (You can change this later.)"},
        {"titleLabel", "QLabel", "Title:"},
        {"panoramaTitle", "QLineEdit", ""},
        {"descriptionLabel", "QLabel", "Description:"},
        {"panoramaDescription", "QTextEdit", ""},
        {"tagsLabel", "QLabel", "Tags:"},
        {"panoramaTags", "QLineEdit", ""},
        {"panoramaPrivate", "QCheckBox", "Private: Only those who know the address may view it"},
        {"accountGroupBox", "QGroupBox", "2. Enter account information for " + host},
        {"usernameLabel", "QLabel", "Username at " + host + ":"},
        {"username", "QLineEdit", ""},
        {"passwordLabel", "QLabel", "Password at " + host + ":"},
        {"password", "QLineEdit", ""},
        {"uploadGroupBox", "QGroupBox", "3.  Upload Panorama to " + host},
        {"uploadButton", "QPushButton", "Upload now"},
        {"uploadProgressBar", "QProgressBar", ""},
        {"cancelUploadButton", "QPushButton", "Cancel"},
        {"uploadStatusText", "QLabel", ""},
        // Finished
        {"finishedLabel", "QLabel", ""},
        // Menus and actions
        {"menuFile", "QMenu", "File"},
        {"menuOpen_Recent", "QMenu", "Open Recent"},
        {"menuExport", "QMenu", "Export stitched image to"},
        {"menuView", "QMenu", "View"},
        {"menuMiscellaneous", "QMenu", "Miscellaneous"},
        {"menuHelp", "QMenu", "Help"},
        {"actionNew_Velmora", "QAction", "New Velmora"},
        {"actionOpen", "QAction", "Open Velmora..."},
        {"actionSave_Velmora", "QAction", "Save Velmora..."},
        {"actionClose", "QAction", "Close"},
        {"actionSave_Projected_Images", "QAction", "Save Projected Images"},
        {"actionExportTIFF", "QAction", "TIFF..."},
        {"actionExportRAW", "QAction", "RAW..."},
        {"actionOptions", "QAction", "Preferences..."},
        {"actionExit", "QAction", "Exit"},
        {"actionFullscreen", "QAction", "Fullscreen"},
        {"actionCopy_Image_Filenames_to_Clipboard", "QAction", "Copy Image Filenames to Clipboard"},
        {"actionStitcher_Help", "QAction", "Stitcher Help"},
        {"actionReportBug", "QAction", "Report a bug..."},
        {"actionAbout", "QAction", "About"},
        {"actionCheck_for_Updates", "QAction", "Check for Updates..."},
    };
    // The object name doubles as the row tag, so a failing row reports which object failed.
    for (Row const& row : rows) QTest::newRow(row.name) << row.name << row.kind << row.text;
  }

  void objects_have_their_kind_and_text() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    // A fresh form for each row, so no earlier row's lookup or change can affect the next.
    Form form;
    // findChild searches all descendants at any depth, so widgets on every tab, the menus and the
    // actions are all reached by name.
    QObject* object = form.window.findChild<QObject*>(name);
    QVERIFY2(object, qPrintable(name));
    // inherits() also accepts subclasses, so a row's kind is a class the object is or derives
    // from; on failure the message shows the actual class name.
    QVERIFY2(object->inherits(kind.toLatin1()), object->metaObject()->className());
    QCOMPARE(shown_text(object), text);
  }

  // The page names and tab texts are checked index by index, so a reordered or renamed tab fails
  // at its position.
  void tabs_in_order_with_upload_current() {
    Form form;
    const QStringList pages = {"selectImagesTab", "stitchTab", "showTab", "uploadTab", "finishedTab"};
    const QStringList texts = {"Select Images", "Stitch", "Show Panorama", "Upload", "Finished"};
    QCOMPARE(form.ui.tabWidget->count(), 5);
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(form.ui.tabWidget->widget(i)->objectName(), pages[i]);
      QCOMPARE(form.ui.tabWidget->tabText(i), texts[i]);
    }
    // The form as built leaves index 3, the Upload tab, current rather than the first tab.
    QCOMPARE(form.ui.tabWidget->currentIndex(), 3);
    // isAncestorOf looks through every level, so the view may sit inside layouts or frames on the
    // Show page.
    QVERIFY(form.ui.showTab->isAncestorOf(form.ui.panoramaDisplay));
    // This 50-degree vertical field of view is the angle the display tests pass to
    // compute_distance.
    QCOMPARE(form.ui.panoramaDisplay->get_vertical_fov_in_degrees(), 50.0);
  }

  void window_title_size_and_icon() {
    Form form;
    QCOMPARE(form.window.objectName(), QString("StitcherWindowClass"));
    QCOMPARE(form.window.windowTitle(), QString("Velmora Stitcher"));
    // The window is never shown, so no layout or window manager has changed the size set by
    // setupUi.
    QCOMPARE(form.window.size(), QSize(731, 626));
    // A null pixmap would mean the icon is absent from the compiled Qt resources, so this checks
    // the file before checking that the window got an icon.
    QVERIFY(!QIcon(":/velmora_icon/stitcher_128.png").pixmap(128, 128).isNull());
    QVERIFY(!form.window.windowIcon().isNull());
  }

  void field_settings() {
    Form form;
    QSpinBox* spin = form.ui.majorSizeSpinBox;
    QCOMPARE(spin->value(), 5);
    QCOMPARE(spin->minimum(), 1);
    QCOMPARE(spin->maximum(), 999);
    QVERIFY(!spin->wrapping());
    // setValue clamps to the range: 0 becomes the minimum 1 and 1000 becomes the maximum 999.
    spin->setValue(0);
    QCOMPARE(spin->value(), 1);
    spin->setValue(1000);
    QCOMPARE(spin->value(), 999);

    QCOMPARE(form.ui.password->echoMode(), QLineEdit::Password);
    QVERIFY(!form.ui.panoramaDescription->acceptRichText());
    // With tabChangesFocus, Tab moves to the next field instead of inserting a tab character,
    // which the Upload tab's focus order below relies on.
    QVERIFY(form.ui.panoramaDescription->tabChangesFocus());
    QVERIFY(!form.ui.panoramaPrivate->isChecked());
    QVERIFY(!form.ui.imageTableView->showGrid());
    QCOMPARE(form.ui.imageTableView->gridStyle(), Qt::NoPen);

    // The finished page's label must open its links in the desktop's browser and still allow its
    // text to be selected and copied.
    QLabel* finished = form.ui.finishedLabel;
    QVERIFY(finished->openExternalLinks());
    QVERIFY(finished->wordWrap());
    const Qt::TextInteractionFlags flags = finished->textInteractionFlags();
    QVERIFY(flags.testFlag(Qt::LinksAccessibleByMouse));
    QVERIFY(flags.testFlag(Qt::LinksAccessibleByKeyboard));
    QVERIFY(flags.testFlag(Qt::TextSelectableByMouse));
  }

  void menus_in_order_without_shortcuts() {
    Form form;
    QStringList bar;
    // Every menu-bar entry is expected to be a menu, so each action's menu name is recorded in bar
    // order.
    for (QAction* action : form.ui.menuBar->actions()) bar << action->menu()->objectName();
    QCOMPARE(bar, QStringList({"menuFile", "menuView", "menuMiscellaneous", "menuHelp"}));

    // The File menu's sequence includes submenus by name and separators as "-".
    QCOMPARE(entries(form.ui.menuFile),
             QStringList({"actionNew_Velmora", "actionOpen", "menuOpen_Recent", "actionSave_Velmora", "actionClose",
                          "actionSave_Projected_Images", "menuExport", "-", "actionOptions", "-", "actionExit"}));
    QCOMPARE(entries(form.ui.menuExport), QStringList({"actionExportTIFF", "actionExportRAW"}));
    // The form leaves Open Recent empty; the Open tests show the window filling it with five
    // actions.
    QVERIFY(entries(form.ui.menuOpen_Recent).isEmpty());
    QCOMPARE(entries(form.ui.menuView), QStringList({"actionFullscreen"}));
    QCOMPARE(entries(form.ui.menuMiscellaneous), QStringList({"actionCopy_Image_Filenames_to_Clipboard"}));
    QCOMPARE(entries(form.ui.menuHelp), QStringList({"actionStitcher_Help", "-", "actionReportBug", "-", "actionAbout",
                                                     "actionCheck_for_Updates"}));

    // findChildren gathers every action of the window, including those in submenus, and each one
    // is checked for a key shortcut.
    for (QAction* action : form.window.findChildren<QAction*>())
      QVERIFY2(action->shortcut().isEmpty(), qPrintable(action->objectName()));
    // Both the icon text and the tooltip read "Preferences", without the menu text's trailing
    // dots.
    QCOMPARE(form.ui.actionOptions->iconText(), QString("Preferences"));
    QCOMPARE(form.ui.actionOptions->toolTip(), QString("Preferences"));
    QCOMPARE(form.ui.actionReportBug->iconText(), QString("Report a bug"));
  }

  void upload_tab_focus_order() {
    Form form;
    QStringList order;
    // The focus chain is a ring covering the whole window, so the walk starts at the title field
    // and stops once it comes back to it.
    QWidget* widget = form.ui.panoramaTitle;
    do {
      // Only widgets on the Upload page that take Tab focus are kept; labels and progress bars
      // have no focus by default and drop out.
      if (form.ui.uploadTab->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus))
        order << widget->objectName();
      widget = widget->nextInFocusChain();
    } while (widget != form.ui.panoramaTitle);
    QCOMPARE(order, QStringList({"panoramaTitle", "panoramaDescription", "panoramaTags", "panoramaPrivate",
                                 "username", "password", "uploadButton", "cancelUploadButton"}));
  }

  void retranslating_keeps_the_service_host() {
    Form form;
    // retranslateUi sets every text again; the host must still appear in it, and a leftover "%1"
    // would show an arg placeholder left unfilled.
    form.ui.retranslateUi(&form.window);
    QCOMPARE(form.ui.usernameLabel->text(), "Username at " + Ui_StitcherWindowClass::service_host() + ":");
    QVERIFY(!form.ui.uploadGroupBox->title().contains("%1"));
  }
};

// QTEST_MAIN supplies main() along with the application object that the widgets need.
QTEST_MAIN(StitcherWindowFormTest)

#include "StitcherWindowForm_qtest.moc"
