// The stitch thread: runs one stitch of a prepared project on a worker
// thread, from alignment to the last blend pass, giving every step its own
// part of the progress range, writing the stitch notes that travel with the
// panorama, publishing the pass-2 tile schedule and signalling as soon as the
// preview pyramid exists, so that viewing, upload and export can follow pass 2
// tile by tile.
//
// Progress of the thread's callback: alignment 0 to 0.19, vignette analysis
// 0.19 to 0.20, projection pass 1 0.20 to 0.24, blend pass 1 0.25 to 0.35,
// blend pass 2 0.35 to 1. Pause and cancel act through those reports.
//
// A stitch that ends early (cancel or failure) abandons the tile schedule it
// published, so that every viewer, upload or export waiting for a tile wakes
// and ends, and gives back the notes gate, so that nobody waits for final
// notes that will never come.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <vw/Math/Vector.h>

#include "uploader/QWorkerThread.h"
#include "uploader/Settings.h"

class QSettings;
class VelmoraStitcher;

// The engine operations a stitch runs, one call per step. The stitch thread
// drives the engine only through this interface: VelmoraStitchSteps forwards
// every call to the stitcher's own operation, and tests put steps of their own
// in its place to reach pause, cancel and failure at any step.
class StitchSteps {
 public:
  virtual ~StitchSteps();

  virtual void align(VelmoraStitcher& stitcher, vw::ProgressCallback const& progress) = 0;
  // The fixed camera response that vignetting estimation assumes (a linear
  // camera when the stitcher's nonlinear-camera switch is off).
  virtual void set_camera_response(VelmoraStitcher& stitcher) = 0;
  virtual void vignette_analysis(VelmoraStitcher& stitcher, bool mercator,
                                 vw::ProgressCallback const& progress) = 0;
  // Widens the (low, high) percentages by the overlaps of horizontal and of
  // vertical neighbours.
  virtual void find_overlap_range(VelmoraStitcher& stitcher, std::pair<double, double>& horizontal,
                                  std::pair<double, double>& vertical) = 0;
  // Size of the whole 360 x 180 degree projection at the subsample.
  virtual vw::Vector2i projection_size(VelmoraStitcher& stitcher, int subsample) = 0;
  // Projects every picture at the pass-1 size into the projected pictures.
  virtual void project_pass1(VelmoraStitcher& stitcher, vw::Vector2i const& size, bool mercator,
                             vw::ProgressCallback const& progress) = 0;
  virtual void blend_pass1(VelmoraStitcher& stitcher, vw::Vector2i const& size,
                           vw::ProgressCallback const& progress, bool draft, float blend_fraction) = 0;
  // Fills the stitcher's m_quadtree_info and writes "r.info".
  virtual void project_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size) = 0;
  virtual void blend_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size,
                           vw::ProgressCallback const& progress, bool draft, float blend_fraction) = 0;
  // Megabytes free on the file system holding path; false when unknown.
  virtual bool disk_free_space(std::string const& path, unsigned long& megabytes);
};

class StitchThread : public QWorkerThread {
  Q_OBJECT

 public:
  explicit StitchThread(std::shared_ptr<StitchSteps> steps, QObject* parent = nullptr);
  ~StitchThread() override;

  // Clears the notes and writes the product line (100), the settings (300)
  // and, when neighbours overlap, the overlap lines (550).
  void add_notes_before_project(bool vignette_correction, bool draft_composite, bool half_size,
                                bool large_blend_region, bool mercator, bool vw_feature_matcher);
  // Computer (600) and timing notes (650, 655) after blend pass 1 or 2; after
  // pass 2 the notes are final and the notes gate is given back.
  void add_notes_after_pass(int pass);
  // "1:02:05", "1:00", "10 seconds", "9.9 seconds".
  static std::string format_time(double seconds);

  // The pipeline proper, on the calling thread.
  virtual void run_internal(vw::ProgressCallback const& callback);

  // Logs one line after a successful run (the caller then quits).
  bool m_exit_after_blend = false;
  bool m_vignette_correction = true;
  // The project to stitch: set before each start, dropped after a
  // successful run.
  std::shared_ptr<VelmoraStitcher> m_stitcher;
  // Where the stitching switches are read at the start of every run: the
  // process-wide store unless the owner gives another (velmora-stitch, tests).
  QSettings* m_settings = g_settings;

 signals:
  // The preview pyramid is written and the pass-2 schedule is in place.
  void blend_pass1_done();

 protected:
  void run(vw::ProgressCallback const& callback) override;

 private:
  bool read_switch(char const* key) const;

  std::shared_ptr<StitchSteps> m_steps;
};
