// Tests of the stitch thread over stand-in engine steps: the order of the
// steps and their progress ranges, the switches and the notes, the pass-2
// schedule and its signal, pause, cancel during pass 2 with tile and notes
// waiters, and failures (which mark a full disk only after alignment).
#include "uploader/StitchThread.h"
#include "uploader/VelmoraStitchSteps.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>

#include "common/Global.h"
#include "common/ProductName.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// Engine steps that only report progress 0, 0.5 and 1 (or fail where told),
// and record what they were asked. Pass 2 builds a small pyramid and, by
// default, does its work tiles at once.
class FakeSteps : public StitchSteps {
 public:
  // Records the call and, unless told to fail here, reports 0, 0.5 and 1 through the alignment's
  // progress callback, so the thread maps these three points onto the alignment's share of the
  // whole stitch.
  void align(VelmoraStitcher&, vw::ProgressCallback const& p) override { step("align", &p); }
  // No progress callback is passed, so this step only records its call, and it can still throw
  // when fail_at names it.
  void set_camera_response(VelmoraStitcher&) override { step("set_camera_response", nullptr); }
  void vignette_analysis(VelmoraStitcher&, bool mercator, vw::ProgressCallback const& p) override {
    // The flag is stored before the step runs, so it is kept even when this step is told to fail.
    vignette_mercator = mercator;
    step("vignette_analysis", &p);
  }
  // Hands back the configured overlap pairs. With the default (100, 0) pair for both directions
  // the notes carry no overlap line, while {25, 25} gives "Horizontal overlap: 25.0 percent" and
  // {20, 30} gives "20.0 to 30.0 percent".
  void find_overlap_range(VelmoraStitcher&, std::pair<double, double>& h, std::pair<double, double>& v) override {
    h = horizontal;
    v = vertical;
  }
  // Returns a 2:1 size whose height is ceil(1000π / s). For s = 4 the height is ceil(785.4) = 786
  // and the size is 1572 × 786. For s = 8 it is 786 × 393, and for s = 1 it is 6284 × 3142.
  vw::Vector2i projection_size(VelmoraStitcher&, int s) override {
    subsample = s;
    const int h = static_cast<int>(std::ceil(1000 * M_PI / s));
    return vw::Vector2i(2 * h, h);
  }
  void project_pass1(VelmoraStitcher&, vw::Vector2i const& size, bool mercator,
                     vw::ProgressCallback const& p) override {
    size1 = size;
    pass1_mercator = mercator;
    step("project_pass1", &p);
  }
  void blend_pass1(VelmoraStitcher&, vw::Vector2i const&, vw::ProgressCallback const& p, bool d,
                   float fraction) override {
    draft = d;
    blend_fraction = fraction;
    step("blend_pass1", &p);
  }
  // Pass 2 is handed a size rather than a subsample. The tests find it at four times the pass-1
  // size (6288 × 3144) when there are pass-2 levels, and at the pass-1 size when there are none.
  void project_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size) override {
    size2 = size;
    step("project_pass2", nullptr);
    // The configured pyramid is installed only after the step has returned, so a failure here
    // leaves the stitcher's own quadtree info in place.
    stitcher.m_quadtree_info = pyramid;
  }
  void blend_pass2(VelmoraStitcher& stitcher, vw::Vector2i const&, vw::ProgressCallback const& p, bool,
                   float) override {
    // This named watch runs for the whole call. The pause test reads its running count to see when
    // a worker has stopped inside a progress report.
    vw::ScopedWatch watch("VelmoraStitcher::blend_pass2");
    // Is true only when the thread had built a tile schedule of four levels before blend pass 2
    // began.
    schedule_seen = stitcher.m_tile_status_set && stitcher.m_tile_status_set->quadtree_info().m_nlevels == 4;
    // The work reports the rest of the range.
    step("blend_pass2", &p, false);
    // A test-supplied body replaces the default work and must report the rest of the range itself.
    if (pass2_work) {
      pass2_work(*stitcher.m_tile_status_set, p);
    } else {
      // Takes every work subtree in turn and marks it done at once, so every waiter on the
      // schedule sees all tiles finished before the final reports.
      TileIndex work;
      while (stitcher.m_tile_status_set->get_work_subtree(work)) stitcher.m_tile_status_set->mark_subtree_done(work);
      p.report_progress(0.5);
      p.report_progress(1.0);
    }
  }
  // Reports the configured free megabytes. The return value says whether the amount is known at
  // all, and the failure test uses it to decide whether the disk counts as full.
  bool disk_free_space(std::string const&, unsigned long& megabytes) override {
    megabytes = free_mb;
    return free_space_known;
  }

  // The names of the steps, in the order they were called.
  std::vector<std::string> calls;
  // The step whose name equals this throws std::runtime_error("<name> failed") right after
  // reporting 0.
  std::string fail_at;
  bool free_space_known = true;
  unsigned long free_mb = 100000;
  std::pair<double, double> horizontal{100.0, 0.0}, vertical{100.0, 0.0};
  // Installed on the stitcher by project_pass2. Its tiles live under the project's own temporary
  // folder.
  QuadTreeInfo pyramid;
  // When it is set, it replaces the default pass-2 loop and gets the live tile schedule and the
  // pass-2 progress callback.
  std::function<void(TileStatusSet&, vw::ProgressCallback const&)> pass2_work;

  // The arguments the steps last received, for the tests to compare.
  int subsample = 0;
  vw::Vector2i size1, size2;
  bool vignette_mercator = false, pass1_mercator = false, draft = false, schedule_seen = false;
  float blend_fraction = 0;

 private:
  // Reports 0 before the failure check, so a failing step still moves progress to the start of its
  // range. whole_range false leaves the 0.5 and 1 reports to the caller.
  void step(char const* name, vw::ProgressCallback const* p, bool whole_range = true) {
    calls.push_back(name);
    if (p) p->report_progress(0.0);
    if (fail_at == name) throw std::runtime_error(std::string(name) + " failed");
    if (p && whole_range) {
      p->report_progress(0.5);
      p->report_progress(1.0);
    }
  }
};

// The first argument of each captured progress signal, in emission order.
QList<int> emitted(QSignalSpy const& spy) {
  QList<int> values;
  for (auto const& args : spy) values.append(args.at(0).toInt());
  return values;
}

// The note that starts with head, up to the next note of the stitch thread.
std::string note(std::string const& notes, std::string const& head, std::string const& next) {
  // An empty string when the head is absent. When `next` is absent, the length comes out huge and
  // substr clamps it, so the note runs to the end of the notes.
  const auto begin = notes.find(head);
  if (begin == std::string::npos) return std::string();
  return notes.substr(begin, notes.find(next, begin) - begin);
}

}  // namespace

class StitchThreadTest : public QObject {
  Q_OBJECT

  // One stitch: a project of two pictures, the stand-in steps and the
  // switches of a settings file of its own.
  struct Stitch {
    // Members are built in declaration order, so dir exists before settings names its file, and
    // steps exists before the thread takes it. The constructor body then fills in the project.
    Stitch() : settings(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat) {
      stitcher = std::make_shared<VelmoraStitcher>();
      for (int i = 0; i < 2; ++i)
        stitcher->m_image_layout.m_images.push_back(
            std::make_shared<VelmoraStitcherImage>(dir.path() + "/IMG_" + std::to_string(i) + ".JPG"));
      // The layout is rebuilt after the two pictures are added, so the stitcher sees both of them.
      stitcher->m_image_layout.update_layout();
      stitcher->m_velmora_filename = dir.path() + "/trip.velmora";
      steps->pyramid = velmora_test::small_pyramid(dir.path() + "/trip.data/tiles");
      // At scale 10000 the progress signal carries the stitch's completed fraction times 10000,
      // and the tests' numbers rely on this.
      thread.set_progress_scale(10000);
      thread.m_settings = &settings;
      thread.m_stitcher = stitcher;
    }
    // Starts the stitch and waits for its end.
    void run() {
      thread.start();
      // Waits at most 60 s for the thread. The QTRY loop then spins the event loop until exactly
      // one end signal has been delivered.
      QVERIFY(thread.wait(60000));
      QTRY_COMPARE(finished.count() + aborted.count(), 1);
    }
    std::string notes() const { return stitcher->get_notes(); }
    // Nobody holds the notes gate: a reader of the final notes goes on.
    bool gate_free() const {
      // A failed lock means someone still holds the gate. A successful lock is released at once,
      // so the check leaves the gate as it found it.
      if (!stitcher->lock_notes()) return false;
      stitcher->unlock_notes();
      return true;
    }

    velmora_test::TempDir dir;
    QSettings settings;
    std::shared_ptr<FakeSteps> steps = std::make_shared<FakeSteps>();
    std::shared_ptr<VelmoraStitcher> stitcher;
    StitchThread thread{steps};
    // The spies are declared after the thread, so they are destroyed before it.
    QSignalSpy progress{&thread, &QWorkerThread::progress};
    QSignalSpy finished{&thread, &QWorkerThread::finished};
    QSignalSpy aborted{&thread, &QWorkerThread::aborted};
    QSignalSpy pass1_done{&thread, &StitchThread::blend_pass1_done};
  };

 private slots:
  void finished_stitch_runs_every_step_in_its_progress_range() {
    Stitch s;
    s.steps->horizontal = {20.0, 30.0};
    s.steps->vertical = {25.0, 25.0};
    bool schedule_at_signal = false;
    // DirectConnection runs the lambda in the worker at the moment of emission, so it sees whether
    // the schedule existed before the signal rather than at some later time.
    connect(&s.thread, &StitchThread::blend_pass1_done, &s.thread,
            [&] { schedule_at_signal = s.stitcher->m_tile_status_set != nullptr; }, Qt::DirectConnection);
    s.run();
    QCOMPARE(s.finished.count(), 1);
    QCOMPARE(s.aborted.count(), 0);
    QCOMPARE(s.steps->calls, (std::vector<std::string>{"align", "set_camera_response", "vignette_analysis",
                                                        "project_pass1", "blend_pass1", "project_pass2",
                                                        "blend_pass2"}));

    // Progress at scale 10000 only rises, through every range's ends, and
    // nothing reports between projection pass 1 and blend pass 1.
    const QList<int> values = emitted(s.progress);
    // The values pair up as the middles and ends of consecutive ranges: 950/1900 for alignment
    // from 0, 1950/2000, 2200/2400, then 3000/3500, and 6750/10000 for pass 2 from 3500 (3500 +
    // 0.5 × 6500 = 6750).
    QCOMPARE(values.front(), 0);
    for (int i = 1; i < values.size(); ++i) QVERIFY2(values[i - 1] <= values[i], qPrintable(QString::number(i)));
    for (int v : {950, 1900, 1950, 2000, 2200, 2400, 2500, 3000, 3500, 6750, 10000}) QVERIFY2(values.contains(v), qPrintable(QString::number(v)));
    // No value lies strictly between 2400 and 2500, the gap between the end of projection pass 1
    // and the start of blend pass 1.
    for (int v : values) QVERIFY(v <= 2400 || v >= 2500);

    // The schedule is in place before the signal and pass 2 runs on it.
    QCOMPARE(s.pass1_done.count(), 1);
    QVERIFY(schedule_at_signal);
    QVERIFY(s.steps->schedule_seen);
    // A work level of 1 means pass 2 hands out subtrees rooted at level 1.
    QCOMPARE(s.stitcher->m_tile_status_set->work_level(), 1);
    QVERIFY(!s.stitcher->m_tile_status_set->is_abandoned());

    // Pass 1 at a quarter of the full size, spherical, default blending.
    QCOMPARE(s.steps->subsample, 4);
    // ceil(1000π / 4) = 786 gives 1572 × 786, and pass 2 is four times that.
    QCOMPARE(s.steps->size1, vw::Vector2i(1572, 786));
    QCOMPARE(s.steps->size2, vw::Vector2i(6288, 3144));
    QVERIFY(!s.steps->pass1_mercator && !s.steps->draft);
    // The default blend fraction is 0.125. The large-blend switch makes it 0.5.
    QCOMPARE(s.steps->blend_fraction, 0.125f);
    // Half size off keeps the global subsample at 1. With it on, the tests see 2, and pass 1 then
    // uses subsample 8.
    QCOMPARE(s.stitcher->m_global_subsample, 1);
    QCOMPARE(s.stitcher->m_match_set->feature_matcher(), VelmoraImageMatchSet::LOWE_FEATURE_MATCHER);

    // The notes in their order, final, and the gate given back.
    const std::string notes = s.notes();
    const std::string product = ProductName::vpvname_for_notes(ProductName::stitcher) + "\n";
    QCOMPARE(notes.substr(0, product.size()), product);
    QCOMPARE(note(notes, "Settings:", "Original image properties:"),
             std::string("Settings:\n  Vignette correction on\n  All default settings\n"));
    const auto at = [&](char const* text) { return notes.find(text); };
    // The overlap lines must come after the image properties, the computer stats after the
    // overlaps, and the total time last.
    QVERIFY(at("Original image properties:\n") < at("Horizontal overlap: 20.0 to 30.0 percent\n"
                                                  "Vertical overlap: 25.0 percent\n"));
    QVERIFY(at("Vertical overlap") < at("Computer stats: "));
    QVERIFY(at("Computer stats: ") < at("Total time "));
    QVERIFY(at(" per picture)\n  Alignment: ") < at("(Preview finished in "));
    QVERIFY(at("(Preview finished in ") != std::string::npos);
    QVERIFY(at("Final image refinement") == std::string::npos);
    QVERIFY(s.gate_free());
    // A finished stitch releases the thread's stitcher, while a cancelled one keeps it.
    QVERIFY(!s.thread.m_stitcher);  // dropped after a finished stitch
  }

  // Switches, the vignetting choice and the overlaps, as the steps and the
  // settings note see them.
  void switches_vignetting_and_overlaps_reach_steps_and_notes() {
    struct Case {
      char const* what;
      bool all_switches;
      bool correction;
      bool curve;
      std::pair<double, double> horizontal;
      std::string settings_note;
      bool analysis;
      char const* overlaps;  // null: no overlap note
    };
    const Case cases[] = {
        {"all switches", true, true, false, {100.0, 0.0},
         "Settings:\n  Vignette correction on\n"
         "  Combine images in draft mode (seams between pictures will be visible)\n"
         "  Build panorama at 50% scale (loses detail)\n  Use larger blending region\n"
         "  Mercator projection\n  Use Vision Workbench feature matcher (experimental)\n",
         true, nullptr},
        {"curve from the project", false, true, true, {25.0, 25.0},
         "Settings:\n  Vignette correction on: c1=-0.312 c2=0.0469\n  All default settings\n", false,
         "Horizontal overlap: 25.0 percent\n"},
        {"correction off drops the curve", false, false, true, {100.0, 0.0},
         "Settings:\n  Vignette correction off\n", false, nullptr},
    };
    for (Case const& c : cases) {
      Stitch s;
      // All five switches are set to the same value, so one case tests them all on and the others
      // all off.
      for (char const* key : {"draftComposite", "largeBlendRegion", "mercatorProjection", "halfSize",
                              "useVWFeatureMatcher"})
        s.settings.setValue(key, c.all_switches);
      s.thread.m_vignette_correction = c.correction;
      // The note prints these coefficients as c1=-0.312 c2=0.0469.
      if (c.curve) {
        vw::math::Vector<double, 0> coefficients(2);
        coefficients[0] = -0.3125;
        coefficients[1] = 0.046875;
        s.stitcher->m_vignette_curve = std::make_shared<VignetteCurve>(coefficients);
      }
      s.steps->horizontal = c.horizontal;
      s.run();
      QVERIFY2(s.finished.count() == 1, c.what);
      const auto& calls = s.steps->calls;
      // True only when the step was called exactly once.
      const auto called = [&](char const* step) { return std::count(calls.begin(), calls.end(), step) == 1; };
      // Analysis runs only when correction is on and the project brings no curve of its own.
      QVERIFY2(called("vignette_analysis") == c.analysis, c.what);
      QVERIFY2(called("set_camera_response") == c.correction, c.what);
      // Turning correction off discards a curve the project carried.
      QVERIFY2(bool(s.stitcher->m_vignette_curve) == (c.curve && c.correction), c.what);
      const std::string notes = s.notes();
      QCOMPARE(note(notes, "Settings:", "Original image properties:"), c.settings_note);
      // An overlap note appears only for the non-default overlaps.
      QCOMPARE(notes.find("overlap") != std::string::npos, c.overlaps != nullptr);
      if (c.overlaps) QVERIFY2(notes.find(c.overlaps) != std::string::npos, c.what);
      if (c.all_switches) {
        QVERIFY(s.steps->vignette_mercator && s.steps->pass1_mercator && s.steps->draft);
        QCOMPARE(s.steps->blend_fraction, 0.5f);
        QCOMPARE(s.steps->subsample, 8);
        QCOMPARE(s.stitcher->m_global_subsample, 2);
        QCOMPARE(s.stitcher->m_match_set->feature_matcher(), VelmoraImageMatchSet::VW_FEATURE_MATCHER);
      }
    }
  }

  void without_pass2_levels_the_preview_is_final() {
    const int saved = VelmoraStitcher::m_pass2_levels;
    // The value is restored before any check, so a failing check, which returns early, cannot
    // leave the static at 0 for later tests.
    VelmoraStitcher::m_pass2_levels = 0;
    Stitch s;
    s.run();
    VelmoraStitcher::m_pass2_levels = saved;
    QCOMPARE(s.finished.count(), 1);
    // With no pass-2 levels, blend pass 2 is never called, and pass 1 runs at full size.
    QCOMPARE(s.steps->calls.back(), std::string("project_pass2"));
    QCOMPARE(s.steps->subsample, 1);
    QCOMPARE(s.steps->size1, s.steps->size2);
    QCOMPARE(s.pass1_done.count(), 1);
    // A work level of 3 here marks every tile as written.
    QCOMPARE(s.stitcher->m_tile_status_set->work_level(), 3);  // every tile is written
    QVERIFY(s.notes().find("Total time ") != std::string::npos);
    QVERIFY(s.gate_free());
  }

  void pause_holds_the_pass2_workers_until_resumed() {
    Stitch s;
    std::atomic<int> started{0}, passed{0};
    std::atomic<bool> go{false};
    // Three workers each report through a one-third share of the pass-2 callback, so each report
    // moves overall progress by at most a third of the range.
    s.steps->pass2_work = [&](TileStatusSet&, vw::ProgressCallback const& p) {
      std::vector<std::thread> workers;
      for (int w = 0; w < 3; ++w)
        workers.emplace_back([&] {
          const vw::ThreadProgressCallback share(p, 1.0 / 3);
          share.report_progress(0.1);
          ++started;
          while (!go) std::this_thread::yield();
          share.report_progress(0.5);  // blocks while paused
          ++passed;
          share.report_progress(1.0);
        });
      for (std::thread& worker : workers) worker.join();
    };
    // The watch is fetched before the start so the test can read its running count while the
    // workers block.
    auto watch = vw::global_stopwatch_set().get("VelmoraStitcher::blend_pass2");
    s.thread.start();
    // Pausing only after all three have reported once means every worker is already inside pass 2.
    QTRY_COMPARE(started.load(), 3);
    s.thread.pause();
    go = true;
    // The pass-2 watch stops only inside a report that waits for the resume.
    QTRY_COMPARE(watch->running_count(), 0);
    QCOMPARE(passed.load(), 0);
    s.thread.unpause();
    QVERIFY(s.thread.wait(60000));
    // All three passed their blocked report only after the resume, and the last reports carry
    // progress to 10000.
    QCOMPARE(passed.load(), 3);
    QTRY_COMPARE(s.finished.count(), 1);
    QCOMPARE(emitted(s.progress).back(), 10000);
  }

  // Cancel while pass 2 runs: the stitch ends with the user's empty abort,
  // and a stream of finished tiles, a waiter for one unfinished tile and a
  // reader of the final notes all wake.
  void cancel_during_pass2_ends_the_stitch_and_wakes_every_waiter() {
    Stitch s;
    std::atomic<bool> in_pass2{false};
    TileIndex done;
    // Finishes exactly one work subtree, so the schedule holds some finished tiles and some
    // unfinished ones when the cancel comes.
    s.steps->pass2_work = [&](TileStatusSet& set, vw::ProgressCallback const& p) {
      if (!set.get_work_subtree(done)) return;
      set.mark_subtree_done(done);
      in_pass2 = true;
      for (;;) p.report_progress(0.5);  // until the cancel
    };
    s.thread.start();
    QTRY_VERIFY(in_pass2.load());
    // A copy of the shared pointer keeps the schedule alive for the waiter threads however the
    // thread treats the stitcher.
    const std::shared_ptr<TileStatusSet> set = s.stitcher->m_tile_status_set;
    QVERIFY(set);
    // A level-3 tile in columns 0 or 4 chosen away from the finished level-1 subtree, whose
    // level-3 columns run from 4·done.x to 4·done.x + 3, so this tile can never finish.
    const TileIndex unfinished((done.x == 0 ? 1 : 0) * 4, 0, 3);
    std::atomic<int> streamed{0};
    std::atomic<bool> stream_aborted{false}, tile_aborted{false}, notes_read{false};
    // Counts streamed tiles until the stream ends or throws vw::Aborted. The count is checked
    // against the finished tiles below.
    std::thread stream([&] {
      TileStream tiles(*set);
      TileIndex tile;
      try {
        while (tiles.wait_for_next_tile(tile)) ++streamed;
      } catch (vw::Aborted const&) {
        stream_aborted = true;
      }
    });
    std::thread tile([&] {
      try {
        set->wait_for_tile(unfinished);
      } catch (vw::Aborted const&) {
        tile_aborted = true;
      }
    });
    // This returns only once the notes gate is released, which the cancel must bring about.
    std::thread notes([&] {
      s.stitcher->wait_for_final_notes();
      notes_read = true;
    });
    s.thread.abort();
    QVERIFY(s.thread.wait(60000));
    stream.join();
    tile.join();
    notes.join();
    QTRY_COMPARE(s.aborted.count(), 1);
    // A user's abort carries an empty reason, while a failure carries "exception".
    QCOMPARE(s.aborted.at(0).at(0).toString(), QString());
    QCOMPARE(s.finished.count(), 0);
    QVERIFY(stream_aborted && tile_aborted && notes_read);
    // Levels 0 and 1, then the one finished subtree.
    int finished_tiles = 3;
    for (int level = 2; level <= 3; ++level) {
      // At each deeper level the finished subtree spans columns done.x·2^d to (done.x+1)·2^d, cut
      // to the valid tiles, and likewise for rows. For example, done = (1, 0) at level 3 covers
      // columns 4 to 7 and rows 0 to 3.
      const int d = level - 1;
      const vw::Vector2i valid = s.steps->pyramid.valid_tiles_at_level(level);
      finished_tiles += (std::min(valid.x(), (done.x + 1) << d) - (done.x << d)) *
                        (std::min(valid.y(), (done.y + 1) << d) - (done.y << d));
    }
    QCOMPARE(streamed.load(), finished_tiles);
    QVERIFY(set->is_abandoned());
    QVERIFY(s.gate_free());
    QVERIFY(s.thread.m_stitcher);  // kept until the next start
  }

  // A failing step ends the stitch with "exception", records the error with
  // the step's context and the thread's, wakes the waiters, and marks the
  // disk full only for a step after alignment with 99 MB or less free.
  void failing_step_ends_with_exception_and_marks_a_full_disk_only_after_alignment() {
    struct Case {
      char const* step;
      bool free_known;
      unsigned long free_mb;
      bool disk_full;
      char const* context;
    };
    // Alignment never marks the disk full, 99 MB counts as full while 100 does not, unknown space
    // never counts, and a failure in project_pass2 is recorded under blend pass 2's context.
    const Case cases[] = {
        {"align", true, 50, false, "stitcher->align"},
        {"vignette_analysis", true, 50, true, "stitcher->vignette_analysis"},
        {"project_pass1", true, 99, true, "stitcher->project_pass1"},
        {"blend_pass1", true, 100, false, "stitcher->blend_pass1"},
        {"project_pass2", true, 50, true, "stitcher->blend_pass2"},
        {"blend_pass2", true, 50, true, "stitcher->blend_pass2"},
        {"blend_pass2", true, 500, false, "stitcher->blend_pass2"},
        {"blend_pass2", false, 0, false, "stitcher->blend_pass2"},
    };
    for (Case const& c : cases) {
      const std::string what = std::string(c.step) + " with " + std::to_string(c.free_mb) + " MB free";
      // Both globals are reset for each case so an earlier case cannot decide this one's checks.
      global::out_of_disk_space = false;
      global::unexpected_exception_info[0] = '\0';
      Stitch s;
      s.steps->fail_at = c.step;
      s.steps->free_space_known = c.free_known;
      s.steps->free_mb = c.free_mb;
      s.run();
      QVERIFY2(s.aborted.count() == 1 && s.aborted.at(0).at(0).toString() == "exception", what.c_str());
      QCOMPARE(s.finished.count(), 0);
      QVERIFY2(global::out_of_disk_space == c.disk_full, what.c_str());
      const std::string record = global::unexpected_exception_text();
      const std::string failure = "Unexpected exception " + std::string(c.step) + " failed caught in ";
      QVERIFY2(record.find(failure + c.context + " ") != std::string::npos, record.c_str());
      QVERIFY2(record.find(failure + "StitchThread ") != std::string::npos, record.c_str());
      QVERIFY2(s.gate_free(), what.c_str());
      // A failure before projection pass 2 may leave no schedule. Where one exists, it must be
      // abandoned so its waiters wake.
      if (s.stitcher->m_tile_status_set) QVERIFY2(s.stitcher->m_tile_status_set->is_abandoned(), what.c_str());
    }
    global::out_of_disk_space = false;
  }

  // The engine's own alignment on a project whose pictures cannot be read:
  // the stitch ends with "exception" at once, with the alignment's error on
  // record and no full disk, whatever the free space.
  void real_alignment_of_unreadable_pictures_fails_the_stitch() {
    // Only alignment runs the engine's own code, and it records its call the same way as the fake
    // steps.
    struct RealAlignment : FakeSteps {
      void align(VelmoraStitcher& stitcher, vw::ProgressCallback const& progress) override {
        calls.push_back("align");
        stitcher.align(progress);
      }
    };
    global::out_of_disk_space = false;
    global::unexpected_exception_info[0] = '\0';
    Stitch s;
    s.stitcher->m_image_layout.m_major_size = 2;  // a whole grid of one column
    s.stitcher->m_image_layout.update_layout();
    auto steps = std::make_shared<RealAlignment>();
    // With 10 MB free, any step after alignment would mark the disk full, so a clear flag shows
    // that alignment failures never do.
    steps->free_mb = 10;
    // A thread of its own with the new steps. The Stitch object supplies only the project and the
    // settings.
    StitchThread thread(steps);
    QSignalSpy aborted(&thread, &QWorkerThread::aborted);
    QSignalSpy finished(&thread, &QWorkerThread::finished);
    thread.m_settings = &s.settings;
    thread.m_stitcher = s.stitcher;
    thread.start();
    QVERIFY(thread.wait(60000));
    QTRY_COMPARE(aborted.count(), 1);
    QCOMPARE(aborted.at(0).at(0).toString(), QString("exception"));
    QCOMPARE(finished.count(), 0);
    // Nothing runs after the failed alignment.
    QCOMPARE(steps->calls, std::vector<std::string>{"align"});
    QVERIFY(!global::out_of_disk_space);
    const std::string record = global::unexpected_exception_text();
    QVERIFY2(record.find(" caught in stitcher->align ") != std::string::npos, record.c_str());
    QVERIFY2(record.find(" caught in StitchThread ") != std::string::npos, record.c_str());
    QVERIFY(s.gate_free());
  }

  // End to end: the engine's steps on a small rendered shoot. The stitch
  // finishes with every tile of its pyramid written and the notes of every
  // step, the vignetting curve it estimated among them.
  void real_stitch_of_a_small_shoot_finishes_with_pyramid_and_notes() {
    velmora_test::TempDir dir;
    const std::string shoot = dir.path() + "/shoot";
    const std::string command = velmora_test::shoot_command(
        shoot, "--source-hfov 100 --rows 2 --cols 3 --size 640x480 --k1 0.05 --vignette 0.12,0.01 --seed 11"
               " --threads 2");
    // Renders six pictures (2 rows × 3 columns) with distortion and vignetting into the shoot
    // folder, and the test stops if the renderer fails.
    QVERIFY2(std::system(command.c_str()) == 0, command.c_str());

    auto stitcher = std::make_shared<VelmoraStitcher>();
    ImageLayout& layout = stitcher->m_image_layout;
    layout.m_major_size = 2;  // column-first, downward, rightward: the renderer's order
    std::ifstream list(shoot + "/images.txt");
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) {
        auto picture = std::make_shared<VelmoraStitcherImage>(shoot + "/" + line);
        // Each picture is opened before it joins the layout.
        picture->open_image();
        layout.m_images.push_back(picture);
      }
    QCOMPARE(layout.num_images(), 6);
    layout.update_layout();
    stitcher->m_velmora_filename = dir.path() + "/shoot.velmora";
    // The project file is saved before the stitch starts.
    stitcher->save_project_file();

    // Two threads, matching the renderer's setting.
    global::max_num_threads = 2;
    QSettings settings(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
    StitchThread thread(std::make_shared<VelmoraStitchSteps>());
    thread.set_progress_scale(10000);
    thread.m_settings = &settings;
    thread.m_stitcher = stitcher;
    QSignalSpy finished(&thread, &QWorkerThread::finished);
    QSignalSpy aborted(&thread, &QWorkerThread::aborted);
    QSignalSpy progress(&thread, &QWorkerThread::progress);
    thread.start();
    // The real engine gets five minutes rather than one.
    QVERIFY(thread.wait(300000));
    QTRY_COMPARE(finished.count() + aborted.count(), 1);
    // On failure the message shows the abort reason.
    QVERIFY2(finished.count() == 1, qPrintable(aborted.isEmpty() ? QString() : aborted.at(0).at(0).toString()));
    QCOMPARE(emitted(progress).back(), 10000);

    std::vector<std::string> missing;
    QVERIFY(stitcher->m_quadtree_info.m_nlevels > 0);
    // Fills `missing` with any tile of the pyramid that was not written.
    QVERIFY(stitcher->m_quadtree_info.all_tiles_exist(missing));
    const std::string notes = stitcher->get_notes();
    QVERIFY2(notes.find("Settings:\n  Vignette correction on: c1=") != std::string::npos, notes.c_str());
    for (char const* part : {"Panorama size: ", "Original image properties:\n", "Horizontal overlap: ",
                             "Vertical overlap: ", "Computer stats: ", "Total time ", "(Preview finished in "})
      QVERIFY2(notes.find(part) != std::string::npos, part);
    // Correction is on by default with no curve from the project, so the stitch must have
    // estimated one.
    QVERIFY(stitcher->m_vignette_curve);
  }

  void format_time_rounds_to_the_unit_shown() {
    // Below 10 seconds the time shows tenths, even when 9.96 rounds up to 10.0. Beyond that it is
    // rounded to whole seconds, so 59.5 becomes 1:00 and 3599.5 becomes 1:00:00.
    const std::pair<double, char const*> cases[] = {
        {9.94, "9.9 seconds"}, {9.96, "10.0 seconds"}, {10.4, "10 seconds"}, {59.5, "1:00"},
        {3725, "1:02:05"},     {3599.5, "1:00:00"},   {0, "0.0 seconds"},
    };
    for (auto const& [seconds, text] : cases) QCOMPARE(StitchThread::format_time(seconds), std::string(text));
  }
};

// Runs the tests under a core application with an event loop and no widgets, which the QTRY checks
// and the queued end signals need.
QTEST_GUILESS_MAIN(StitchThreadTest)
#include "StitchThread_qtest.moc"
