// Pieces both command lines share: what counts as an option, and the usage
// texts that "--help" prints.
#pragma once

#include <string>

// True when the argument has at least two characters, the first is '-' and
// the second is '-' or a letter: "-x" and "--x" are options, "-5" and "-.5"
// are values. Lists of values ("--images", "--tags") end at the first option.
bool is_option(std::string const& arg);

// The stitcher's and the uploader's usage texts, written to standard error.
void stitch_usage();
void upload_usage();
