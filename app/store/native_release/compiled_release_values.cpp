// The release values compiled into this build, apart from the checks so that they need no
// build settings of their own. Their form is tested by the receipt check, not here.
#include "app/store/native_release/release_proof.h"
#include "app/store/native_release/release_value_text.h"
#include "kova/build_settings.h"

namespace kova::native_release {

ReleaseValues compiledReleaseValues() {
    const ReleaseValueText& text = releaseValueText();
    ReleaseValues values;
    AuthorityRecord authority;
    authority.keyId = text.keyId;
    authority.publicX = text.publicX;
    authority.publicY = text.publicY;
    authority.certificateDerSha256 = text.certificateSha256;
    authority.certificateSubject = text.certificateSubject;
    authority.publisher = text.publisher;
    authority.validFrom = text.validFrom;
    authority.validUntil = text.validUntil;
    values.authorities.push_back(std::move(authority));
    values.requestNonce = text.requestNonce;
    values.channel = kova::build::buildChannel;
    values.appVersion = kova::build::applicationVersion;
    values.engineVersion = kova::build::engineVersion;
    values.contractSha256 = text.contractSha256;
    values.sourceRepository = compiledSourceRepository();
    return values;
}

}  // namespace kova::native_release
