// The public half of the test authority that signed this fuzzer's corpus receipt (its private
// key was made for one build and not kept), the compiled values it was checked against, and
// the signing input of that receipt: the only signed bytes the fuzzer may ever see accepted.
#pragma once

#include "app/store/native_release/receipt.h"

namespace receipt_fuzz {

// Supplies fixed inputs for checking one known receipt: releaseValues() builds a fresh
// ReleaseValues holding a single authority, kNow is a clock value, and kSigningInput is the signed
// text. They belong together, because verifyReceipt compares the payload's nonce, contract digest,
// repository, channel and versions with these values and checks the signature with this
// authority's key. Changing one compared value alone makes a receipt made for the old value fail.
inline kova::native_release::ReleaseValues releaseValues() {
    kova::native_release::ReleaseValues values;
    // The strings are filled in by position, so their order must follow the member order of
    // AuthorityRecord. verifyReceiptSignature recomputes the key id as a digest over both public
    // coordinates, so the first three strings can only be replaced together.
    values.authorities.push_back(kova::native_release::AuthorityRecord{
        "guotlkKionrXWDdAdKrfKUJDIH9JdocLt4mbJlFFlOU",
        "khNsghr-1VtpqJGfDniuKVdbLXaNJUvnlQ3NF-nLavuntks9X0-RdkIx-KtdXAxC",
        "oVD5oP5ibL22DBPJoVrPFtBukwXbgr7wpI0bgR_Sg2SDIbTQ2yJXunee0P7hC3-5",
        "4708494ee73d176abcaf2d0e92b8621b4704e421c5f5faade49c70d2325ce4cf",
        "CN=KOVA Test Publisher, O=KOVA Test Publisher, C=DE",
        "KOVA Test Publisher",
        "2026-01-01T00:00:00.000Z",
        "2027-01-01T00:00:00.000Z"});
    // verifyReceipt wants exactly 64 lowercase hex digits that are not all zero here; anything
    // else ends in "compiled_nonce_missing" before the payload's nonce is compared.
    values.requestNonce = "674c5a2751799806538f24623bcc50852434ad81a16b3b960695b2b64e437ffc";
    values.channel = "stable";
    // Must equal engineVersion below, or verifyReceipt refuses with "atomic_version" whatever the
    // receipt says.
    values.appVersion = "0.1.9";
    values.engineVersion = "0.1.9";
    values.contractSha256 = "aaad582338054e6fa2a429646b2d8bfc07822fd0a024ec5c474195d3c7a27604";
    values.sourceRepository = "https://git.kova-test.example/app";
    return values;
}

// In seconds, the unit of verifyReceipt's nowSeconds, which is multiplied by 1000 there before it
// meets the millisecond timestamps. The value falls inside the validity window of the authority
// above.
inline constexpr unsigned long long kNow = 1780315260;

// Header and payload segments joined by a dot, without the second dot and the signature. The
// compiler joins the adjacent literals into one string, so the line breaks carry no meaning, but
// every character does: the SHA-384 digest runs over this text, not over the decoded JSON.
inline constexpr const char* kSigningInput =
    "eyJhbGciOiJFUzM4NCIsImtpZCI6Imd1b3Rsa0tpb25yWFdEZEFkS3JmS1VKRElIOUpkb2NMdDRtYkpsRkZsT1UiLCJ0eXAiOiJr"
    "b3ZhLW5hdGl2ZS1yZWxlYXNlLXJlY2VpcHQrandzIn0.eyJhcnRpZmFjdHMiOlt7ImJ5dGVzIjo3MzQwMDMyMCwiZmlsZV9uYW1l"
    "IjoiS09WQS1TZXR1cC5leGUiLCJyb2xlIjoiaW5zdGFsbGVyIiwic2hhMjU2IjoiNzBmMmUzOTYyNzRiNGRmOThhMzI4NDY3OWM3"
    "NDQwMWE5ZDViMTk0YTY0NTg3NDk3MWUxMmI4ZDA3OWZkMDE1ZiIsInNpZ25hdHVyZV9yZWNlaXB0X3NoYTI1NiI6ImRmYzIwNjZj"
    "NTE0MWQzOTM5NWRhYjZlMmIzZDIxZjVhNzBhNjg3MzFmYTRmZWZlYTkwYzEyYjE1Yjg2ODhmMWEifSx7ImJ5dGVzIjo1MjQyODgw"
    "MCwiZmlsZV9uYW1lIjoiYXBwLnppcCIsInJvbGUiOiJhcHBfcGFja2FnZSIsInNoYTI1NiI6IjhjYmRmZmM3ODU4MzZkYjZhNmMz"
    "ZDRiYTg0MzhlZjc0YmQxNTYxYzVlN2U0NWMxODBjMzViOTFkMjA3ODU5ODgiLCJzaWduYXR1cmVfcmVjZWlwdF9zaGEyNTYiOiI3"
    "MWQ5OTQ3OTRkMjIwYzAwMzY1MzJiMzU0Yjg2MzBjZmEyNGMzZWZlYTIxMTE4OTU4NGYxMGI2ZTZhMTc4OWMzIn0seyJieXRlcyI6"
    "MzE0NTcyODAsImZpbGVfbmFtZSI6ImVuZ2luZS56aXAiLCJyb2xlIjoiZW5naW5lX3BhY2thZ2UiLCJzaGEyNTYiOiI4MzBkNjBj"
    "OTliYWZlY2YwNjFhOGY5ZjI1YjZmM2M1MjM4NzI3NjMwMmNjYjNkMWVlNDRiY2YwZGE0ZmFjZjI5Iiwic2lnbmF0dXJlX3JlY2Vp"
    "cHRfc2hhMjU2IjoiZGEyOTQ3MzQxZDkwYjMxNzc1YWQ5ZjAxMGQ3NzUwZmI1OWQ4ZWQ1Njg3Mjg3NTVlZmNjYzhlOGEzNTYyZjY0"
    "YiJ9LHsiYnl0ZXMiOjEwNDg1NzYsImZpbGVfbmFtZSI6ImRyaXZlci5jYWIiLCJyb2xlIjoiZHJpdmVyX3BhY2thZ2UiLCJzaGEy"
    "NTYiOiJkZjhkN2EzZTllMGNiZTE1Mjc5ZTE1OTdiNzUxNzQ5ZTRmZWU3MzY1MzExYjE3YzYxOGI2YzdkMzAxOWU5MTE2Iiwic2ln"
    "bmF0dXJlX3JlY2VpcHRfc2hhMjU2IjoiODdjMDg3YzQzMmI1NzZmYTgxOThlNzYxNzhiNmNlZjJmNDE3M2U4YmYxZGJlNzBmNDE5"
    "OWQ1YzZlMzRiYjhlNyJ9XSwiY29udHJhY3Rfc2hhMjU2IjoiYWFhZDU4MjMzODA1NGU2ZmEyYTQyOTY0NmIyZDhiZmMwNzgyMmZk"
    "MGEwMjRlYzVjNDc0MTk1ZDNjN2EyNzYwNCIsImV4cGlyZXNfYXQiOiIyMDI2LTA2LTAxVDEyOjMwOjAwLjAwMFoiLCJpc3N1ZWRf"
    "YXQiOiIyMDI2LTA2LTAxVDEyOjAwOjAwLjAwMFoiLCJyZWNlaXB0X2lkIjoiM2YyYjhjMWUtOWE0ZC00ZTdmLWI2YzUtMGQxZTJm"
    "M2E0YjVjIiwicmVsZWFzZSI6eyJhcHBfdmVyc2lvbiI6IjAuMS45IiwiY2hhbm5lbCI6InN0YWJsZSIsImRyaXZlcl92ZXJzaW9u"
    "IjoiMTAuMC4xLjUiLCJlbmdpbmVfdmVyc2lvbiI6IjAuMS45IiwicHVibGlzaGVyIjoiS09WQSBUZXN0IFB1Ymxpc2hlciJ9LCJy"
    "ZXF1ZXN0X25vbmNlIjoiNjc0YzVhMjc1MTc5OTgwNjUzOGYyNDYyM2JjYzUwODUyNDM0YWQ4MWExNmIzYjk2MDY5NWIyYjY0ZTQz"
    "N2ZmYyIsInNjaGVtYSI6ImtvdmEubmF0aXZlLXJlbGVhc2UtcmVjZWlwdC52MiIsInNpZ25pbmciOnsiY2VydGlmaWNhdGVfZGVy"
    "X3NoYTI1NiI6IjQ3MDg0OTRlZTczZDE3NmFiY2FmMmQwZTkyYjg2MjFiNDcwNGU0MjFjNWY1ZmFhZGU0OWM3MGQyMzI1Y2U0Y2Yi"
    "LCJjZXJ0aWZpY2F0ZV9zdWJqZWN0IjoiQ049S09WQSBUZXN0IFB1Ymxpc2hlciwgTz1LT1ZBIFRlc3QgUHVibGlzaGVyLCBDPURF"
    "IiwicmVsZWFzZV9hdXRob3JpdHlfc2hhMjU2IjoiODJlYTJkOTY0MmEyYTI3YWQ3NTgzNzQwNzRhYWRmMjk0MjQzMjA3ZjQ5NzY4"
    "NzBiYjc4OTliMjY1MTQ1OTRlNSIsInRpbWVzdGFtcF9yZWNlaXB0X3NoYTI1NiI6ImNjNjI5YzdlNTQ3ZjM2OTkzMDc3NDYxYWU2"
    "MGFlOGExZWE0MTkwYWQ2OTA3ZWEyNDE2ZDg5NmY0ZWU5ZWExZTMifSwic291cmNlIjp7ImJ1aWxkX2NvbnRyb2xfc2hhMjU2Ijoi"
    "YWVkNDMzYTliMGE0Y2ZlYjA5YWM3N2NjZWQwNTZmODkzZjM3MDM3ODY0NmJkNWMxNjc0NjM1ZTUwYzFhMDJlZCIsImNvbW1pdF9z"
    "aGEiOiI0MDE1YjU3YTE0M2FlYzUxNTZmZDE0NDRhMDE3YTMyMTM3YTNmZDBmIiwibmF0aXZlX2ludmVudG9yeV9zaGEyNTYiOiI3"
    "NTEwOTg1MmY5MjI1ZDE5YTQ3NWNhZWVjNTBjNTg1ZTFhNWE3NmEwZmEyZjljZDEwNjdjMmFiMGZhY2E3YTNlIiwicmVwb3NpdG9y"
    "eSI6Imh0dHBzOi8vZ2l0LmtvdmEtdGVzdC5leGFtcGxlL2FwcCIsInRyZWVfc2hhIjoiODA2NTVkYThkODBhYWFmOTJjZTUzNTdl"
    "NzgyOGRjMDlhZGIwMDk5MyJ9fQ";

}  // namespace receipt_fuzz
