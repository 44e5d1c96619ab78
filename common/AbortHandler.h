// The program's own abort handler and assertion macro live in the lowest
// library of the project, so that the upload library uses them too.
#pragma once

#include "libupload/AbortHandler.h"
