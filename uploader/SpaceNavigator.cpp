/*
 * Empty 3D-mouse support: construction, start and stop do nothing.
 */
#include "uploader/SpaceNavigator.h"

SpaceNavigator::SpaceNavigator() = default;

SpaceNavigator::~SpaceNavigator() = default;

void SpaceNavigator::initializeNavigator(int) {}

void SpaceNavigator::terminateNavigator() {}
