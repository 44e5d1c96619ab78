// The reading part of picture intake: each picture's size and kind
// (open_image), then its EXIF summary and thumbnail (load_thumbnail), for
// several pictures at once. Each picture is read by one worker only, so what
// a picture ends with does not depend on the number of workers.
#pragma once

#include <memory>
#include <vector>

#include "velmora-common/StitcherImage.h"

// Opens every picture and loads its thumbnail, up to `threads` pictures at a
// time (one at a time for threads <= 1). Every picture is tried; the error of
// the first picture (in list order) that failed is then thrown again.
void load_pictures(std::vector<std::shared_ptr<StitcherImage>> const& pictures, int threads);
