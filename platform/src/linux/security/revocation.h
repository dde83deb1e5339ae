// Revocation of a verified signer's chain against the world's certificate revocation lists:
// "$ROOT/trust/crl/" holds what is cached on the machine; "$ROOT/trust/crl-online/" what could
// be fetched, consulted only when URL retrieval is allowed (each such consultation appends a
// line to "trust/crl-online.log"). A world without a "trust/crl" folder checks no revocation
// (as a machine with revocation checking switched off). Otherwise every certificate of the
// chain but the root needs a list from its issuer, signed by it: none gives
// CERT_E_REVOCATION_FAILURE, a listed serial number CERT_E_REVOKED.
#pragma once

#include <cstdint>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform::detail {

LONG checkRevocation(const std::vector<std::vector<std::uint8_t>>& chain, bool urlRetrieval);

}  // namespace kova::platform::detail
