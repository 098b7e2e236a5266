#include "entry.hpp"

namespace entrypoint {

// The walk over the boot information: not yet written; the run goes
// straight from the hand-over to the final stop.
void walk_tags() {}

}  // namespace entrypoint
