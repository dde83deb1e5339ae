// An update archive fetched through its ".part" sibling and digested as its bytes are written,
// so the archive is read once; it takes its final name only with the offered size and digest.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

enum class ArchiveFetch { fetched, downloadFailed, verifyFailed };

// GET of `path` into `target`. A download or verification failure leaves no part file and the
// target untouched.
ArchiveFetch downloadVerifiedArchive(const juce::String& path, const juce::File& target, juce::int64 size,
                                     const juce::String& sha256, int timeoutMs, std::function<bool()> cancel);
