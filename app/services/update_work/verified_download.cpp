/*
 * Streams an archive into a ".part" file while hashing the same bytes, then moves it to its final
 * name once byte count, digest and size on disk agree with the offer. The request writes into the
 * digesting stream, whose first failure sticks and so decides the result at the end. A transfer
 * that breaks off counts as a failed download, while a complete one with the wrong content counts
 * as a failed verification.
 */
#include "app/services/update_work/verified_download.h"

#include <array>

#include "app/services/transport/service_requests.h"
#include "kova/platform/security/crypto.h"

namespace p = kova::platform;

namespace {

// The file stream with a SHA-256 of everything that reached it.
class DigestingFileStream : public juce::OutputStream {
public:
    explicit DigestingFileStream(const juce::File& file) : file_(file, 16384) {
        // The && chain stops at the first failure, leaving later handles null, which is why the
        // destructor tests each handle before releasing it.
        ok_ = file_.openedOk() &&
              p::BCRYPT_SUCCESS(p::BCryptOpenAlgorithmProvider(&provider_, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
              p::BCRYPT_SUCCESS(p::BCryptCreateHash(provider_, &hash_, nullptr, 0, nullptr, 0, 0));
    }
    ~DigestingFileStream() override {
        if (hash_) p::BCryptDestroyHash(hash_);
        if (provider_) p::BCryptCloseAlgorithmProvider(provider_, 0);
    }
    bool opened() const { return ok_; }
    bool write(const void* data, std::size_t bytes) override {
        if (!ok_) return false;
        // BCryptHashData takes a 32-bit length, so a larger block is refused rather than cut short
        // by the cast. Once ok_ is false, later writes are refused too, so a gap in the data can't
        // be followed by more bytes.
        ok_ = bytes <= 0xFFFFFFFFu &&
              p::BCRYPT_SUCCESS(p::BCryptHashData(hash_, static_cast<const p::BYTE*>(data),
                                                  static_cast<p::ULONG>(bytes), 0)) &&
              file_.write(data, bytes);
        if (ok_) written_ += static_cast<juce::int64>(bytes);
        return ok_;
    }
    void flush() override { file_.flush(); }
    juce::int64 getPosition() override { return written_; }
    bool setPosition(juce::int64) override { return false; }
    // Flushes and answers whether every byte reached the file.
    bool finish() {
        file_.flush();
        return ok_ && file_.getStatus().wasOk();
    }
    juce::int64 written() const { return written_; }
    // Lower-case hex; empty when the digest cannot be finished.
    juce::String digest() {
        std::array<p::BYTE, 32> out{};
        // Finishing consumes the hash object, so the digest can be taken once and no write may
        // follow it.
        if (!p::BCRYPT_SUCCESS(p::BCryptFinishHash(hash_, out.data(), static_cast<p::ULONG>(out.size()), 0))) return {};
        return juce::String::toHexString(out.data(), static_cast<int>(out.size()), 0);
    }

private:
    juce::FileOutputStream file_;
    p::BCRYPT_ALG_HANDLE provider_ = nullptr;
    p::BCRYPT_HASH_HANDLE hash_ = nullptr;
    juce::int64 written_ = 0;
    bool ok_ = false;
};

}  // namespace

ArchiveFetch downloadVerifiedArchive(const juce::String& path, const juce::File& target, juce::int64 size,
                                     const juce::String& sha256, int timeoutMs, std::function<bool()> cancel) {
    const juce::File part = target.getSiblingFile(target.getFileName() + ".part");
    // FileOutputStream appends to an existing file, so old bytes would stay in front of the new
    // ones: 100 left over and 1000 fetched would make 1100 on disk.
    part.deleteFile();  // left by a run that was killed
    bool downloaded = false;
    bool verified = false;
    {
        // The inner scope closes the file before it is deleted or moved below; Windows can refuse
        // both while the handle is open.
        DigestingFileStream file(part);
        if (!file.opened()) {
            part.deleteFile();
            return ArchiveFetch::downloadFailed;
        }
        if (size > 0) {
            ServiceRequest request;
            request.path = path;
            request.timeoutMs = timeoutMs;
            request.responseLimit = size;
            request.cancel = std::move(cancel);
            request.method = "GET";
            downloaded = performServiceRequest(request, file);
        }
        // finish() stands first so that the flush also happens after a failed request.
        downloaded = file.finish() && downloaded;
        // The digest comes last because it needs a working hash, which a successful finish()
        // guarantees. With a size of 0 no request was made, so the result is downloadFailed.
        verified = downloaded && file.written() == size && file.digest().equalsIgnoreCase(sha256);
    }
    if (!verified) {
        part.deleteFile();
        return downloaded ? ArchiveFetch::verifyFailed : ArchiveFetch::downloadFailed;
    }
    // The part file's size is checked once more: what the stream counted is what the disk holds.
    if (part.getSize() != size) {
        part.deleteFile();
        return ArchiveFetch::verifyFailed;
    }
    target.deleteFile();
    if (part.moveFileTo(target)) return ArchiveFetch::fetched;
    part.deleteFile();
    return ArchiveFetch::downloadFailed;
}
