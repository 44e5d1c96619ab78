// Tests of the stitcher's command line applied to a window built and not
// shown, on a temporary settings file: what each option sets in the window,
// its form, its stitcher, the settings and the process; the password's
// sources; the project named by "--save-as" replaced only at its first save;
// an unreadable file ending the run; and the actions after the pass.
#include "uploader/StitcherCommandLine.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/Global.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/ToolRun.h"
#include "tests/uploader/support/SmallJpeg.h"
#include "tests/uploader/support/TemporarySettings.h"
#include "uploader/PictureIntake.h"
#include "uploader/ScratchPath.h"
#include "uploader/Settings.h"
#include "uploader/StitcherWindow.h"
#include "uploader/ThumbnailGrid.h"
#include "uploader/VersionThread.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/Paths.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

// read_stitcher_command_line takes the whole argument list with the program's name first, so
// "velmora" is put in front.
StitcherCommandLine read(QStringList args) {
  args.prepend("velmora");
  return read_stitcher_command_line(args);
}

// Checks and applies the line; the status of an option that ended the run.
std::optional<int> apply(StitcherWindow& window, QStringList const& args) {
  // An end_status from reading, such as a rejected option, is returned without applying anything.
  // Otherwise the result of apply_stitcher_options is returned, and an empty result means the run
  // goes on; this is why the tests write !apply(...).
  const StitcherCommandLine line = read(args);
  if (line.end_status) {
    qWarning("rejected: %s", line.message.c_str());
    return line.end_status;
  }
  return apply_stitcher_options(window, line.options);
}

}  // namespace

// Each slot builds its own windows on a fresh temporary settings file made in init.
class StitcherCommandLineTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TemporarySettings> m_settings;
  // Points into m_settings, so it is valid only while that object lives; each init replaces both.
  velmora_test::TempDir* m_dir = nullptr;

 private slots:
  void init() {
    // A fresh settings file for every test. The update check is turned off and the thread count is
    // fixed at 2.
    m_settings = std::make_unique<velmora_test::TemporarySettings>();
    m_dir = &m_settings->dir;
    g_settings->setValue("checkForUpdates", false);
    global::max_num_threads = 2;
    // The information box is replaced by a no-op, so no modal dialog waits for a click.
    stitcher_dialogs().information = [](QWidget*, QString const&, QString const&) {};
    ::unsetenv(upload_password_variable);
  }
  // Puts back the process-wide values that options change, such as the batch flag, the pass2
  // levels, the match caches and the version prefix. The next test then starts from the same
  // state.
  void cleanup() {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
    // g_settings is cleared before the next init replaces the settings object it was using.
    g_settings = nullptr;
    VersionThread::s_prefix = outside::update_prefix.fallback;
    VelmoraStitcher::m_pass2_levels = 2;
    ImageMatchSet::s_use_disk_cache_for_matches = false;
    ImageMatchSet::s_use_disk_cache_for_features = false;
    global::debug_unexpected_exceptions = false;
    global::output_ive = false;
    ::unsetenv(upload_password_variable);
  }

  void rows_and_columns_give_the_same_grid() {
    // With the default column-first layout, "--nrows 4" and "--ncols 4" both set the major size to
    // 4. The grid's history grows by one entry.
    for (QString option : {"--nrows", "--ncols"}) {
      StitcherWindow window;
      QVERIFY(!apply(window, {option, "4"}));
      QCOMPARE(window.m_stitcher->m_image_layout.m_major_size, 4);
      QCOMPARE(window.ui.majorSizeSpinBox->value(), 4);
      QCOMPARE(window.m_grid->history_size(), 2);  // one step, not two
      QCOMPARE(window.ui.majorSizeBox->title(), QString("Number of rows"));
    }
    StitcherWindow window;
    // In a row-first layout the major size counts columns, and the box title follows that.
    QVERIFY(!apply(window, {"--rowfirst", "--leftward", "--upward", "--ncols", "3"}));
    ImageLayout const& layout = window.m_stitcher->m_image_layout;
    QVERIFY(layout.m_row_first);
    QVERIFY(!layout.m_rightward);
    QVERIFY(!layout.m_downward);
    QCOMPARE(layout.m_major_size, 3);
    QCOMPARE(window.ui.majorSizeBox->title(), QString("Number of columns"));
    // layout is a reference to the same stitcher's layout, so it shows the switch back to
    // column-first, downward and rightward.
    QVERIFY(!apply(window, {"--colfirst", "--rightward", "--downward"}));
    QVERIFY(!layout.m_row_first && layout.m_rightward && layout.m_downward);
    QCOMPARE(window.ui.majorSizeBox->title(), QString("Number of rows"));
  }

  void pictures_from_the_line_and_from_a_list() {
    QStringList pictures;
    for (int i = 1; i <= 3; ++i) {
      pictures << QString::fromStdString(*m_dir / ("IMG_" + std::to_string(i) + ".jpg"));
      // The pictures are real small JPEG files written to disk.
      QVERIFY(velmora_test::write_small_jpeg(pictures.back().toStdString()));
    }
    // The list is [2] with CRLF, then [0], an empty line and [1]. Reading stops at the empty line,
    // so the list adds [2] and [0] after the --images picture [1]. That gives the order 1, 2, 0
    // and a total of 3.
    const std::string list = m_dir->write("list.txt", pictures[2].toStdString() + "\r\n" +
                                                          pictures[0].toStdString() + "\n\n" +
                                                          pictures[1].toStdString() + "\n");
    StitcherWindow window;
    QVERIFY(!apply(window, {"--images", pictures[1], "--image-list", QString::fromStdString(list)}));
    ImageLayout const& layout = window.m_stitcher->m_image_layout;
    QCOMPARE(layout.num_images(), 3);  // the list stops at its empty line
    QCOMPARE(QString::fromStdString(layout.image(0)->m_filename.string()), pictures[1]);
    QCOMPARE(QString::fromStdString(layout.image(1)->m_filename.string()), pictures[2]);
    QCOMPARE(QString::fromStdString(layout.image(2)->m_filename.string()), pictures[0]);

    // A list that cannot be read is reported (batch mode: in the log) and
    // the line goes on.
    global::batch_mode = true;
    QVERIFY(!apply(window, {"--image-list", QString::fromStdString(*m_dir / "none.txt"), "--label-levels"}));
    global::batch_mode = false;
    QVERIFY(window.m_label_levels);
  }

  void switches_of_the_settings_the_stitcher_and_the_process() {
    StitcherWindow window;
    VelmoraStitcher const& s = *window.m_stitcher;
    // The window's construction sets draftComposite to false, so the true value below comes from
    // the line.
    QVERIFY(!g_settings->value("draftComposite").toBool());  // the window's construction reset it
    // Every switch is applied in one pass. Options that take values get them in order, for example
    // "--vignette-error-threshold 100 0.01", which sets the pair threshold and then the global
    // threshold.
    QVERIFY(!apply(window, {"--draft-composite", "--half-size", "--no-vignette-correction", "--large-blend-region",
                            "--mercator-projection", "--use-vw-feature-matcher", "--pass2-levels", "1",
                            "--camera-linear", "--force-vignette-correction", "--vignette-curve", "0.5", "-0.25",
                            "--vignette-error-threshold", "100", "0.01", "--vignette-trust-fraction", "0.5",
                            "--vignette-trust-all", "--vignette-mark-thumbnails", "--vignette-write-debug-files",
                            "--vignette-error-image-style", "2", "--project-write-debug-file", "--robust-matching",
                            "--constrain-pan-tilt", "--equalize-exposure-using-exif", "--adjust-exposure", "1.5",
                            "--save-matches", "m.xml", "--max-num-threads", "3", "--cache-matches",
                            "--cache-features", "--debug-unexpected-exceptions", "--output-ive",
                            "--set-version-check-url-prefix", "http://127.0.0.1:9", "--label-levels"}));
    // These switches are stored as true in the settings file.
    for (const char* key : {"draftComposite", "halfSize", "largeBlendRegion", "mercatorProjection",
                            "useVWFeatureMatcher"})
      QVERIFY2(g_settings->value(key).toBool(), key);
    QCOMPARE(g_settings->value("vignetteCorrection").toBool(), false);
    QCOMPARE(VelmoraStitcher::m_pass2_levels, 1);
    // "--camera-linear" clears the stitcher's nonlinear camera flag.
    QVERIFY(!s.m_nonlinear_camera);
    QVERIFY(s.m_force_vignette_correction);
    float c0 = 0, c1 = 0;
    QVERIFY(s.get_vignette_curve(c0, c1));
    QCOMPARE(c0, 0.5f);
    QCOMPARE(c1, -0.25f);
    QCOMPARE(s.m_vignette_error_threshold_pair, 100.0f);
    QCOMPARE(s.m_vignette_error_threshold_global, 0.01f);
    QCOMPARE(s.m_vignette_trust_fraction, 0.5f);
    QVERIFY(s.m_vignette_trust_all && s.m_vignette_mark_thumbnails && s.m_vignette_write_debug_files);
    QCOMPARE(s.m_vignette_error_image_style, 2);
    QVERIFY(s.m_project_write_debug_file && s.m_robust_matching && s.m_constrain_pan_tilt);
    QVERIFY(s.m_equalize_exposure_using_exif);
    QCOMPARE(s.m_exposure_adjuster.global_offset(), 1.5f);
    QCOMPARE(s.m_save_matches_filename, std::string("m.xml"));
    // The line's 3 replaces the 2 set in init.
    QCOMPARE(global::max_num_threads, 3);
    QVERIFY(ImageMatchSet::s_use_disk_cache_for_matches && ImageMatchSet::s_use_disk_cache_for_features);
    QVERIFY(global::debug_unexpected_exceptions && global::output_ive);
    QCOMPARE(VersionThread::s_prefix, std::string("http://127.0.0.1:9"));
    QVERIFY(window.m_label_levels);
  }

  void the_password_field_and_its_sources() {
    {
      // The environment password fills the field when the line gives none.
      StitcherWindow window;
      ::setenv(upload_password_variable, "from-env", 1);
      QVERIFY(!apply(window, {"--username", "ann"}));
      QCOMPARE(window.ui.username->text(), QString("ann"));
      QCOMPARE(window.ui.password->text(), QString("from-env"));
    }
    {
      // The line's own password wins over the environment's.
      StitcherWindow window;
      // The environment variable is still set from the block above, so the line's password is
      // tested against it.
      QVERIFY(!apply(window, {"--password", "from-line"}));
      QCOMPARE(window.ui.password->text(), QString("from-line"));
    }
  }

  void save_as_names_the_project_and_the_first_save_replaces_the_older_one() {
    const std::string project = m_dir->write("p.velmora", "<VelmoraStitcher/>");
    fs::create_directory(*m_dir / "p.data");
    m_dir->write("p.data/tile.jpg", "old");
    StitcherWindow window;
    // Applying --save-as only names the project; the file and its data directory stay.
    QVERIFY(!apply(window, {"--save-as", QString::fromStdString(project)}));
    QCOMPARE(window.m_stitcher->m_velmora_filename, project);
    QVERIFY(fs::exists(project));  // nothing is deleted yet
    QVERIFY(fs::exists(*m_dir / "p.data/tile.jpg"));

    // The first save removes both the older project file and its data directory.
    QVERIFY(window.replace_project_at_first_save());
    QVERIFY(!fs::exists(project));
    QVERIFY(!fs::exists(*m_dir / "p.data"));

    // Only at the first save.
    m_dir->write("p.velmora", "<VelmoraStitcher/>");
    // A later call returns true but leaves the rewritten file alone.
    QVERIFY(window.replace_project_at_first_save());
    QVERIFY(fs::exists(project));

    // A project that got another name, or a new project, replaces nothing.
    QVERIFY(!apply(window, {"--save-as", QString::fromStdString(project)}));
    // After a rename to q.velmora, nothing named by --save-as is replaced.
    window.m_stitcher->m_velmora_filename = *m_dir / "q.velmora";
    QVERIFY(window.replace_project_at_first_save());
    QVERIFY(fs::exists(project));
    QVERIFY(!apply(window, {"--save-as", QString::fromStdString(project)}));
    // After clear_stitcher, the new stitcher given the same filename replaces nothing either.
    window.clear_stitcher();
    window.m_stitcher->m_velmora_filename = project;
    QVERIFY(window.replace_project_at_first_save());
    QVERIFY(fs::exists(project));
  }

  void the_windows_first_save_replaces_the_project_named_by_save_as() {
    const std::string project = m_dir->write("p.velmora", "<old/>");
    fs::create_directories(*m_dir / "p.data/tiles");
    m_dir->write("p.data/tiles/r.info", "old");
    // Batch mode keeps the save from asking before the older project is removed.
    global::batch_mode = true;  // no question before the older project goes
    StitcherWindow window;
    QVERIFY(!apply(window, {"--save-as", QString::fromStdString(project)}));
    // The save removes the older tiles but keeps the data directory, and it writes a new project
    // file.
    QVERIFY(window.save());
    QVERIFY(!fs::exists(*m_dir / "p.data/tiles/r.info"));
    QVERIFY(fs::is_directory(*m_dir / "p.data"));
    QVERIFY(velmora_test::read_file(project).find("VelmoraStitcher") != std::string::npos);
    // A second save keeps what the first one wrote.
    m_dir->write("p.data/kept.txt", "kept");
    QVERIFY(window.save());
    QVERIFY(fs::exists(*m_dir / "p.data/kept.txt"));
  }

  void a_file_that_cannot_be_loaded_ends_the_run() {
    const std::string damaged = m_dir->write("damaged.xml", "<VelmoraStitcher><unclosed>");
    for (QString option : {"--master", "--load-matches"}) {
      StitcherWindow window;
      // value_or(0) makes a run that did not end fail the comparison, which expects status 1.
      QCOMPARE(apply(window, {option, QString::fromStdString(damaged)}).value_or(0), 1);
    }
    StitcherWindow window;
    QCOMPARE(apply(window, {"--load-camera-response-curve", QString::fromStdString(damaged)}).value_or(0), 1);
  }

  void the_actions_fill_the_upload_form_and_start_nothing_without_a_project() {
    StitcherWindow window;
    const int tab = window.ui.tabWidget->currentIndex();
    // Only the launch part of the reading is used. The tags "a" and "b" reach the form joined by
    // one space, "a b".
    StitcherLaunchOptions launch = read({"--tags", "a", "b", "--title", "T", "--description", "D",
                                         "--upload-private", "--upload-quit", "--exit-after-blend"})
                                       .launch;
    run_launch_actions(window, launch);
    QCOMPARE(window.ui.panoramaTags->text(), QString("a b"));
    QCOMPARE(window.ui.panoramaTitle->text(), QString("T"));
    QCOMPARE(window.ui.panoramaDescription->toPlainText(), QString("D"));
    QVERIFY(window.ui.panoramaPrivate->isChecked());
    // An upload without a project starts nothing and sets no flag.
    QCOMPARE(window.ui.tabWidget->currentIndex(), tab);
    // Even with --upload-quit and --exit-after-blend, a window without a project stays on its tab
    // and sets no flag.
    QVERIFY(!window.m_quit_after_upload && !window.m_upload_requested && !window.m_exit_after_blend);

    // The stitch of an empty project stops at its first box: batch mode
    // only records it.
    global::batch_mode = true;
    StitcherWindow stitching;
    // "--stitch-upload-quit" asks for the upload and for quitting after it, not for quitting after
    // the stitch.
    run_launch_actions(stitching, read({"--stitch-upload-quit", "--exit-after-blend"}).launch);
    QVERIFY(stitching.m_upload_requested && stitching.m_quit_after_upload && stitching.m_exit_after_blend);
    QVERIFY(!stitching.m_quit_after_stitch);
  }
};

// QTEST_MAIN creates the application and runs each private slot, with init and cleanup around each
// one. The moc include is needed because the Q_OBJECT class is declared in this file.
QTEST_MAIN(StitcherCommandLineTest)
#include "StitcherCommandLine_qtest.moc"
