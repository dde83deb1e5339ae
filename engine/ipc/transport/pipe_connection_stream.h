// A connection's byte stream over its pipe instance: each transfer is one overlapped read
// or write, waited for together with the server's stop event and cancelled when it does
// not finish in time.
#pragma once

#include "engine/ipc/transport/frame_codec.h"
#include "kova/platform/base.h"

namespace kova {

class PipeConnectionStream : public PipeByteStream {
public:
    PipeConnectionStream(platform::HANDLE pipe, platform::HANDLE overlappedEvent, platform::HANDLE stopEvent);
    std::int32_t transfer(bool write, void* buffer, std::uint32_t count, std::uint32_t timeoutMs) override;

private:
    platform::HANDLE pipe_;
    platform::HANDLE event_;
    platform::HANDLE stop_;
};

}  // namespace kova
