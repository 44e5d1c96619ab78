// Exposure equalisation through a tabulated camera response.
//
// CameraResponse2 maps each 8-bit pixel value to the log2 radiance that
// produced it (a table loaded from a response file, linearly interpolated)
// and back (a 10000-sample inverse table built once by bisection, so the
// per-pixel path is two interpolated lookups and no search).
// ExposureAdjuster holds that table, one log2 offset per picture (the mean
// log2 EXIF exposure of all pictures minus the picture's own) and a global
// offset; projectors brighten or darken each pixel by the picture's offset, in
// stops. Filled on the stitch thread, read-only while workers project.
//
// Response file: text lines "<number> <pixel value> <radiance>" (the first
// number is ignored), "#" starts a comment; lines without numbers (titles,
// blank lines) are skipped; reading stops after the line of value 255. The
// table must be strictly increasing over all 256 values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vw/Image/PixelTypes.h>

class VelmoraStitcherImage;

class CameraResponse2 {
public:
  CameraResponse2(int nvalues, int ninverse);

  // Reads a response file and builds the inverse table. On any error
  // (std::runtime_error naming the file, and the line for a bad line) the
  // tables keep what they held before.
  void load(const std::string& path);
  void compute_inverse();

  // True once a response file has been loaded; every conversion needs it.
  bool loaded() const { return !m_value_from_log2_radiance.empty(); }

  // Pixel value (clamped to 0..255, NaN as 0) to log2 radiance.
  float log2_radiance_from_value(float v) const;
  // Log2 radiance (clamped to the table's range) to a fractional pixel value,
  // through the inverse table.
  float value_from_log2_radiance(float x) const;
  // The same by bisection in the forward table: the exact inverse of
  // log2_radiance_from_value.
  float value_from_log2_radiance_search(float x) const;

  float change_exposure(float v, float delta) const;
  vw::PixelRGB<unsigned char> change_exposure(const vw::PixelRGB<unsigned char>& pixel, float delta) const;
  // Alpha is kept.
  vw::PixelRGBA<unsigned char> change_exposure(const vw::PixelRGBA<unsigned char>& pixel, float delta) const;

  int nvalues() const { return m_nvalues; }
  int ninverse() const { return m_ninverse; }
  const std::vector<float>& log2_radiance_table() const { return m_log2_radiance_from_value; }

private:
  int m_nvalues;
  int m_ninverse;
  std::vector<float> m_log2_radiance_from_value;  // nvalues + 1 (last repeated)
  float m_min_log2_radiance = 0.0f;
  float m_max_log2_radiance = 0.0f;
  std::vector<float> m_value_from_log2_radiance;  // ninverse + 1 (last repeated)
};

class ExposureAdjuster {
public:
  using Picture = std::shared_ptr<VelmoraStitcherImage>;

  // One picture's identity, its info() text for the log and its derived EXIF
  // exposure (ISO x time / f-number^2) when known.
  struct PictureExposure {
    Picture picture;
    std::string info;
    bool exposure_valid = false;
    double exposure = 0.0;
  };

  ExposureAdjuster();

  void load_camera_response_curve(const std::string& path) { m_response.load(path); }
  const CameraResponse2& response() const { return m_response; }

  void set_global_offset(float stops) { m_global_offset = stops; }
  float global_offset() const { return m_global_offset; }

  // Stores mean - log2(exposure) for every picture (logged at debug level).
  // Throws std::runtime_error, storing nothing, when the list is empty, no
  // response curve is loaded, or a picture lacks a positive exposure.
  void calculate_per_image_exposure_adjustments(const std::vector<PictureExposure>& pictures);
  // The same for the stitcher's pictures (anything iterable over shared
  // pointers to VelmoraStitcherImage).
  template <class Pictures>
  void calculate_per_image_exposure_adjustments(const Pictures& pictures) {
    std::vector<PictureExposure> exposures;
    for (const auto& picture : pictures) {
      const auto& exposure = picture->m_metadata.m_exposure;
      exposures.push_back({picture, picture->info(), exposure.valid(), exposure.valid() ? exposure.value() : 0.0});
    }
    calculate_per_image_exposure_adjustments(exposures);
  }
  void clear_per_image_exposure_adjustments() { m_image_offset.clear(); }

  // The picture's offset plus the global offset; the picture must have one.
  float get_image_adjustment(const Picture& picture) const;

  // The response's change_exposure (the response must be loaded).
  template <class PixelT>
  PixelT change_exposure(const PixelT& pixel, float delta) const {
    return m_response.change_exposure(pixel, delta);
  }

  std::map<Picture, float> m_image_offset;

private:
  CameraResponse2 m_response;
  float m_global_offset = 0.0f;
};
