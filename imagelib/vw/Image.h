// Everything of the image part of the library: pixels, views, edge
// extension, interpolation, filters, resampling, grassfire, statistics.
#pragma once

#include <vw/Image/EdgeExtension.h>
#include <vw/Image/Filter.h>
#include <vw/Image/Grassfire.h>
#include <vw/Image/ImageResource.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/ImageViewRef.h>
#include <vw/Image/Interpolation.h>
#include <vw/Image/Manipulation.h>
#include <vw/Image/PixelTypes.h>
#include <vw/Image/Statistics.h>
#include <vw/Image/Transform.h>
