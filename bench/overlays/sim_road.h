// The data server's bench's whole live road, from the sim's shared memory to
// native pages: the sim's stand-in (fake-iracing) ticks at 60 Hz into shared
// memory of the run's own names, the program's iRacing live service reads
// each tick into the hub, and the frame trace marks the tick, the read and
// each page's arrival.
#pragma once

#include "served_pages.h"

namespace kivo::databench {

// Prints the road's figures with 1 and 10 pages; false when a run had none.
bool RunSimRoad(const Settings& settings);

}  // namespace kivo::databench
