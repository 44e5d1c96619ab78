// The adapter is a template; this unit checks that its header stands alone.
#include "velmora-common/NelderMeadErrorAdapter.h"
