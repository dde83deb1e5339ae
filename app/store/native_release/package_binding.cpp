/*
 * Proves that an application package is the one a verified receipt names, then collects the
 * expected size and digest of four executables. bindAppPackage() hashes the whole stream first and
 * opens it as an archive only if the digest matches. readDeliveryList() then walks the members,
 * applies the package rules to each, and extracts the few that classify() picks out, with
 * memberSinkWrite() hashing them piece by piece. The delivery list read on the way is compared
 * with those hashes at the end, once all members have been seen. Any broken rule throws a failure
 * word.
 */
#include "app/store/native_release/package_binding.h"

#include <atomic>
#include <set>
#include <vector>

#include "app/store/native_release/central_directory.h"
#include "app/store/native_release/fields.h"
#include "app/store/native_release/strict_json.h"
#include "app/store/native_release/zip_stream.h"

namespace kova::native_release {

namespace {

using namespace detail;

constexpr std::size_t kChunk = 65536;
constexpr std::uint64_t kMaxMembers = 4096;
// 2 GiB, for the sum of the uncompressed sizes of all members, directories and unread members
// included.
constexpr std::uint64_t kMaxExpansion = 2147483648ull;
// 512 MiB for one extracted member, and also the upper bound for each "bytes" value in the
// delivery list.
constexpr std::uint64_t kMemberLimit = 536870912ull;
constexpr std::uint64_t kDeliveryListLimit = 65536;

constexpr const char* kApplication = "KOVA.exe";
constexpr const char* kUserSetup = "ui/native/kova_steam_user_setup.exe";
constexpr const char* kStoreSetup = "ui/native/kova_steam_setup.exe";
constexpr const char* kBridge = "ui/native/kova_steam.dll";
constexpr const char* kDeliveryList = "ui/native/steam-delivery-files.json";

// Shared by the whole process and raised in extractMember() after the size bound, so a member
// refused with "member_bound" is not counted.
std::atomic<int> extractions{0};

enum class Read { None, Application, UserSetup, StoreSetup, Bridge, DeliveryList };

// Compares exactly, including case, so the caller has to pass the normalized name. A root entry
// "kova.exe" never gets here, since the root rule in readDeliveryList() refuses it.
Read classify(const std::string& name) {
    if (name == kApplication) return Read::Application;
    if (name == kUserSetup) return Read::UserSetup;
    if (name == kStoreSetup) return Read::StoreSetup;
    if (name == kBridge) return Read::Bridge;
    if (name == kDeliveryList) return Read::DeliveryList;
    return Read::None;
}

// Moves the stream's position and treats a short read as failure, so the directory walk never
// works on a partly filled buffer.
bool readAt(std::FILE* stream, std::uint64_t offset, void* buffer, std::size_t size) {
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(buffer, 1, size, stream) == size;
}

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale. "UI/A.dll" and "ui/a.dll" both become "ui/a.dll".
std::string folded(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// Inflates one member through the sink; "member_extract" on any failure of the library, the
// sink or the size.
ImageBinding extractMember(zip_t* archive, std::uint64_t index, std::uint64_t size, std::uint64_t limit,
                           std::string* text) {
    // An empty member is refused too. readDeliveryList() relies on this when it takes bridge.bytes
    // == 0 to mean that the bridge was not found.
    if (size == 0 || size > limit) fail("member_bound");
    ++extractions;
    HashObject hash;
    hash.open(platform::BCRYPT_SHA256_ALGORITHM);
    MemberSink sink{&hash, 0, text, limit};
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) fail("member_extract");
    std::vector<unsigned char> buffer(kChunk);
    bool failed = false;
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        const auto count = static_cast<std::uint64_t>(got);
        // The sink's own count is passed as the offset, so its order check holds here, and 0 comes
        // back only for a crossed limit or an exception. Such a stop becomes "member_extract"
        // rather than the inner failure word.
        if (memberSinkWrite(sink, sink.written, buffer.data(), count) != count) {
            failed = true;
            break;
        }
    }
    // Closing can report an error of its own, so it counts as a failure even when every read
    // succeeded. The file is closed before any throw that follows the loop.
    if (zip_fclose(file) != 0) failed = true;
    // The inflated length must match the declared one exactly. A member declared as 100 bytes that
    // yields 99 is refused, although it stays under the limit.
    if (failed || sink.written != size) fail("member_extract");
    ImageBinding binding{hexLower(hash.finish()), sink.written};
    hash.close();
    return binding;
}

void checkOwnedFiles(const nlohmann::json& list, const ImageBinding& userSetup, const ImageBinding& storeSetup,
                     const ImageBinding& bridge) {
    // Three entries, no repeated path and only three permitted paths together mean that each of
    // the three files is listed exactly once, so no separate test for a missing one is needed.
    if (!list.is_array() || list.size() != 3) fail("owned_count");
    std::set<std::string> seen;
    for (const nlohmann::json& entry : list) {
        requireExactMembers(entry, {"path", "bytes", "sha256"});
        const std::string path = readBoundedString(entry, "path", 512);
        if (!seen.insert(path).second) fail("owned_duplicate");
        const ImageBinding* binding = path == kUserSetup ? &userSetup
                                      : path == kStoreSetup ? &storeSetup
                                      : path == kBridge     ? &bridge
                                                            : nullptr;
        if (binding == nullptr) fail("owned_path");
        // The list's numbers are compared with what extraction measured, not with the archive's
        // headers.
        if (readPositiveInteger(entry, "bytes", kMemberLimit) != binding->bytes) fail("owned_binding");
        if (readSha256Hex(entry, "sha256") != binding->sha256) fail("owned_binding");
    }
}

ImageBinding checkDeliveredFiles(const nlohmann::json& list) {
    // One permitted row of the list; every field here must match the entry that carries its name.
    struct Column {
        const char* name;
        const char* destination;
        const char* publisher;
        nlohmann::json deliveries;
    };
    const Column columns[] = {
        {"MicrosoftEdgeWebview2Setup.exe", "redist/MicrosoftEdgeWebview2Setup.exe", "Microsoft Corporation",
         nlohmann::json::array({"steam"})},
        {"steam_api64.dll", "ui/native/steam_api64.dll", "Valve Corp.",
         nlohmann::json::array({"website-installer", "steam"})},
    };
    // As with the owned files, two entries with distinct names out of two permitted ones leave no
    // room for a missing row.
    if (!list.is_array() || list.size() != 2) fail("delivery_count");
    std::set<std::string> seen;
    ImageBinding webView;
    for (const nlohmann::json& entry : list) {
        requireExactMembers(entry, {"name", "destination", "publisher", "deliveries", "sha256", "bytes"});
        const std::string name = readBoundedString(entry, "name", 512);
        if (!seen.insert(name).second) fail("delivery_duplicate");
        const Column* column = nullptr;
        for (const Column& candidate : columns) {
            if (name == candidate.name) column = &candidate;
        }
        if (column == nullptr) fail("delivery_name");
        if (readBoundedString(entry, "destination", 512) != column->destination) fail("identity_mismatch");
        if (readBoundedString(entry, "publisher", 512) != column->publisher) fail("identity_mismatch");
        // JSON arrays compare element by element, so the same deliveries in another order are
        // refused as well.
        if (entry.at("deliveries") != column->deliveries) fail("delivery_scope");
        std::string sha = readBoundedString(entry, "sha256", 64);
        if (!isSha256Hex(sha)) fail("sha256_shape");
        const std::uint64_t bytes = readPositiveInteger(entry, "bytes", kMemberLimit);
        // Tied to the first row of the table above, so reordering columns would return the wrong
        // file's binding. These values come from the list itself, not from an extracted member.
        if (column == &columns[0]) webView = ImageBinding{std::move(sha), bytes};
    }
    return webView;
}

}  // namespace

namespace detail {
int memberExtractionsForTesting() { return extractions.load(); }
}  // namespace detail

std::uint64_t memberSinkWrite(MemberSink& sink, std::uint64_t offset, const void* bytes, std::uint64_t count) {
    // The middle test keeps the subtraction from wrapping. With a limit of 10 and 8 written, 2
    // more bytes pass and 3 return 0.
    if (offset != sink.written || sink.written > sink.limit || count > sink.limit - sink.written) return 0;
    try {
        sink.hash->update(bytes, count);
        if (sink.text != nullptr) sink.text->append(static_cast<const char*>(bytes), static_cast<std::size_t>(count));
    } catch (...) {
        return 0;
    }
    // Advanced only after both hash and text took the bytes, so a failed piece is never counted as
    // written.
    sink.written += count;
    return count;
}

ImageBindings readDeliveryList(zip_t* archive, std::FILE* stream, std::uint64_t packageSize,
                               const VerifiedReceipt& receipt, const DeliveryValues& delivery) {
    // The directory is read here independently of libzip, and the loop below demands that both
    // views agree on every member. Otherwise the rules could be applied to one reading of the
    // archive and the extraction to another.
    const std::vector<CentralEntry> entries = walkCentralDirectory(
        [stream](std::uint64_t offset, void* buffer, std::size_t size) { return readAt(stream, offset, buffer, size); },
        packageSize, kMaxMembers);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // Equal counts are needed before index i can be used for both the walked entries and libzip's
    // members.
    if (count < 0 || static_cast<std::uint64_t>(count) != entries.size()) fail("zip_open");

    ImageBindings bindings;
    bool seen[4] = {false, false, false, false};
    ImageBinding bridge;
    std::string listText;
    std::set<std::string> names;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
        const CentralEntry& entry = entries[i];
        zip_stat_t stat;
        if (zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &stat) != 0) fail("zip_stat");
        // libzip marks which stat fields it filled in, so all four bits must be set before the
        // values are compared.
        if ((stat.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD)) !=
                (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD) ||
            stat.size != entry.uncompressedSize || stat.comp_size != entry.compressedSize || stat.crc != entry.crc ||
            stat.comp_method != entry.method) {
            fail("zip_open");
        }
        // Names of 1 to 511 bytes pass. Excluding NUL here matters because libzip returns the name
        // below as a C string, which ends at the first NUL.
        if (entry.storedName.empty() || entry.storedName.size() > 511 ||
            entry.storedName.find('\0') != std::string::npos) {
            fail("zip_name_bound");
        }
        const char* libraryName = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
        if (libraryName == nullptr || entry.storedName != libraryName) fail("zip_open");
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) != 0 ||
            attributes != entry.externalAttributes) {
            fail("zip_open");
        }

        const std::string name = normalizeZipPath(entry.storedName);
        // Two members whose names differ only in ASCII case would land on the same file in a
        // case-insensitive folder, so the second one is refused.
        if (!names.insert(folded(name)).second) fail("zip_alias");
        // The upper 16 bits hold a Unix mode when the archive carries one. Attributes 0xA1FF0000
        // give type 0xA000, a symbolic link, which is refused; 0 means no type given, 0x4000 a
        // directory and 0x8000 a regular file.
        const std::uint32_t type = (entry.externalAttributes >> 16) & 0xF000u;
        if (type != 0 && type != 0x4000u && type != 0x8000u) fail("zip_special_file");
        // 0x400 is the Windows reparse point attribute and flag bit 0 marks encryption. Of the
        // compression methods only 0 (stored) and 8 (deflate) are accepted.
        if ((entry.externalAttributes & 0x400u) != 0 || (entry.flags & 1u) != 0 ||
            (entry.method != 0 && entry.method != 8)) {
            fail("zip_features");
        }
        // rfind with position 0 is a prefix test, so "ui/x" passes and "ui2/x" does not.
        if (name != kApplication && name != "kova_updater.exe" && name != "ui" && name.rfind("ui/", 0) != 0) {
            fail("legacy_zip_root");
        }
        // total never exceeds the maximum, so the subtraction cannot wrap. With 2000000000 already
        // counted, a member may declare at most 147483648 more. This runs before extraction, on
        // declared sizes.
        if (entry.uncompressedSize > kMaxExpansion || entry.uncompressedSize > kMaxExpansion - total) {
            fail("zip_expansion_bound");
        }
        total += entry.uncompressedSize;
        // Directories have passed the same rules and are skipped only now. The stored name is
        // tested because a normalized one no longer ends in a slash.
        if (entry.storedName.back() == '/' || (entry.externalAttributes & 0x10u) != 0) continue;

        switch (classify(name)) {
            case Read::None: break;
            case Read::Application:
                bindings[0] = extractMember(archive, i, entry.uncompressedSize, kMemberLimit, nullptr);
                seen[0] = true;
                break;
            case Read::UserSetup:
                bindings[1] = extractMember(archive, i, entry.uncompressedSize, kMemberLimit, nullptr);
                seen[1] = true;
                break;
            case Read::StoreSetup:
                bindings[2] = extractMember(archive, i, entry.uncompressedSize, kMemberLimit, nullptr);
                seen[2] = true;
                break;
            case Read::Bridge: bridge = extractMember(archive, i, entry.uncompressedSize, kMemberLimit, nullptr); break;
            case Read::DeliveryList:
                // Only the text is kept here; the list's own digest is dropped, since the package
                // hash already covers it.
                extractMember(archive, i, entry.uncompressedSize, kDeliveryListLimit, &listText);
                seen[3] = true;
                break;
        }
    }
    if (!seen[0] || !seen[1] || !seen[2] || !seen[3] || bridge.bytes == 0) fail("missing_member");

    const nlohmann::json list = parse(listText, kDeliveryListLimit, true);
    requireExactMembers(list, {"schema", "app_version", "sdk_version", "sdk_closure_sha256", "owned_files", "files"});
    readExpectedString(list, "schema", "kova.steam-delivery-files.v1");
    // Ties the list to the version that verifyReceipt has already matched with the compiled one.
    readExpectedString(list, "app_version", receipt.payload.at("release").at("app_version").get<std::string>());
    readExpectedString(list, "sdk_version", delivery.sdkVersion);
    readExpectedString(list, "sdk_closure_sha256", delivery.sdkClosureSha256);
    // Has to wait until the loop is done, because the list may come before the files it describes
    // in the archive.
    checkOwnedFiles(list.at("owned_files"), bindings[1], bindings[2], bridge);
    bindings[3] = checkDeliveredFiles(list.at("files"));
    return bindings;
}

void bindAppPackage(std::FILE* stream, const VerifiedReceipt& receipt, std::uint64_t packageSize,
                    const DeliveryValues& delivery, PackageProof& out) {
    // The size is compared before any reading, so a package of the wrong length is refused without
    // being hashed.
    if (stream == nullptr || !receipt.verified || packageSize != receipt.appPackageBytes ||
        fseeko(stream, 0, SEEK_SET) != 0) {
        fail("app_package_binding");
    }
    HashObject hash;
    hash.open(platform::BCRYPT_SHA256_ALGORITHM);
    std::vector<unsigned char> buffer(kChunk);
    for (std::uint64_t done = 0; done < packageSize;) {
        // The last piece is cut to what is left: 100000 bytes are read as 65536 and then 34464.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, packageSize - done));
        if (std::fread(buffer.data(), 1, want, stream) != want) fail("package_read");
        hash.update(buffer.data(), want);
        done += want;
    }
    // Comes before libzip sees the stream, so a package with other bytes is refused without any
    // archive parsing.
    if (hexLower(hash.finish()) != receipt.appPackageSha256) fail("app_package_binding");
    if (fseeko(stream, 0, SEEK_SET) != 0) fail("app_package_binding");

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zipSourceOverStream(stream, packageSize, &error);
    zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        // A failed open leaves the source with the caller; after a successful one it belongs to
        // the archive, and zip_discard releases it. Freeing it in that case too would be a double
        // free.
        if (source != nullptr) zip_source_free(source);
        fail("zip_open");
    }
    ImageBindings bindings;
    try {
        bindings = readDeliveryList(archive, stream, packageSize, receipt, delivery);
    } catch (...) {
        zip_discard(archive);
        throw;
    }
    zip_discard(archive);
    // Built aside and moved into out as the last step, so a failure leaves the caller's proof as
    // it was.
    PackageProof proof;
    proof.bindings = std::move(bindings);
    proof.receipt = receipt;
    proof.verified = true;
    hash.close();
    out = std::move(proof);
}

}  // namespace kova::native_release
