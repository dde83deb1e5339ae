#include "updater/apply/apply_transaction.h"

namespace kova::updater {

// One liveness test for every reader of the marker.
int markerOwnerState(const MaintenanceLease& lease) {
    MaintenanceLease parsed = lease;
    parsed.valid = true;
    switch (leaseOwnerLiveness(parsed)) {
        case OwnerLiveness::Alive: return 0;
        case OwnerLiveness::Gone: return 1;
        default: return 2;
    }
}

}  // namespace kova::updater
