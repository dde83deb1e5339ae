// The release values compiled into this build, apart from the checks so that they need no
// build settings of their own. Their form is tested by the receipt check, not here.
#include "app/store/native_release/release_proof.h"
#include "kova/build_settings.h"
#include "kova/release_values.h"

namespace kova::native_release {

ReleaseValues compiledReleaseValues() {
    ReleaseValues values;
    AuthorityRecord authority;
    authority.keyId = KOVA_RELEASE_KEY_ID;
    authority.publicX = KOVA_RELEASE_PUBLIC_X;
    authority.publicY = KOVA_RELEASE_PUBLIC_Y;
    authority.certificateDerSha256 = KOVA_RELEASE_CERTIFICATE_SHA256;
    authority.certificateSubject = KOVA_RELEASE_CERTIFICATE_SUBJECT;
    authority.publisher = KOVA_RELEASE_PUBLISHER;
    authority.validFrom = KOVA_RELEASE_VALID_FROM;
    authority.validUntil = KOVA_RELEASE_VALID_UNTIL;
    values.authorities.push_back(std::move(authority));
    values.requestNonce = KOVA_RELEASE_REQUEST_NONCE;
    values.channel = kova::build::buildChannel;
    values.appVersion = kova::build::applicationVersion;
    values.engineVersion = kova::build::engineVersion;
    values.contractSha256 = KOVA_RELEASE_CONTRACT_SHA256;
    values.sourceRepository = compiledSourceRepository();
    return values;
}

}  // namespace kova::native_release
