// Driver of the experimental vignetting/response/exposure estimator: random
// sample points of the cylindrical panorama seen by at least two pictures,
// the per-picture sample data, and the whole run from the description
// "pano.txt" to corrected pictures. Nothing else in the system calls it.
#pragma once

#include <string>
#include <vector>

#include "velmora-common/VignetteEstimatorCamera.h"
#include "velmora-common/VignetteEstimatorModel.h"
#include "velmora-common/VignetteEstimatorResponse.h"

// count random panorama pixels (x, y, 1), reseeding rand() with 1 at every
// call, of which those that two or more pictures contain are kept.
std::vector<vw::Vector3> makeSamplePoints(const std::vector<VEC::Image>& pictures, int count, VEC::cylCam camera);

namespace VEC {

// Colour and normalised radius of every point inside every picture.
vignetteData makeVignetteData(const std::vector<Image>& pictures, cylCam camera, std::vector<vw::Vector3> points);

// The output file of a picture: data folder + "output/" + its base name. A
// name without a file part is an error.
std::string output_path(const std::string& data_folder, const std::string& name);

// Reads description folder + "pano.txt", fits the model on count random
// sample points and writes one corrected copy of every picture into data
// folder + "output/" (created). Folders are joined to file names as they
// stand, so both end with a separator. Returns 1 when the pictures are
// written, 2 when the description holds fewer than two pictures. Two
// pictures with the same base name are refused before anything is fitted.
int VE_Correction(std::string data_folder, std::string description_folder, int count);

namespace test {
VECoefficients fake_k();
std::vector<vw::Vector3> fake_points();
cylCam fake_cylcam();
std::vector<Image> fake_read_pano();
}  // namespace test

}  // namespace VEC
