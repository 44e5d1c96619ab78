// Image files: the reader/writer registry, the formats, disk-backed views and
// whole-image reading and writing.
#pragma once

#include <vw/FileIO/DiskImageResource.h>
#include <vw/FileIO/DiskImageResourceJPEG.h>
#include <vw/FileIO/DiskImageResourcePNG.h>
#include <vw/FileIO/DiskImageResourcePPM.h>
#include <vw/FileIO/DiskImageResourceRaw.h>
#include <vw/FileIO/DiskImageResourceTIFF.h>
#include <vw/FileIO/DiskImageView.h>
#include <vw/FileIO/ImageIO.h>
