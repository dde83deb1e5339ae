// Hostile byte streams through the pipe's frame codec, and every frame read through the
// request router as the connection loop hands it over. Every request must be answered with
// one envelope that the engine's reader accepts, and no handler may fault.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine.h"
#include "engine/ipc/transport/frame_codec.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/ipc/device_handlers/route_request.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/faults/guarded_call.h"
#include "pipe_test_engine.h"

namespace {

using kova::ipc::PipeServer;

void check(bool condition) {
    if (!condition) std::abort();
}

// Reads from the fuzz input in chunks whose sizes come from the input too; writes collect.
class MemoryStream : public kova::PipeByteStream {
public:
    MemoryStream(std::string_view input, std::uint32_t chunk) : input_(input), chunk_(chunk == 0 ? 1 : chunk) {}
    std::int32_t transfer(bool write, void* buffer, std::uint32_t count, std::uint32_t) override {
        if (write) {
            written.append(static_cast<const char*>(buffer), count);
            return static_cast<std::int32_t>(count);
        }
        if (position_ >= input_.size()) return 0;
        std::size_t n = std::min<std::size_t>({count, chunk_, input_.size() - position_});
        std::memcpy(buffer, input_.data() + position_, n);
        position_ += n;
        return static_cast<std::int32_t>(n);
    }
    std::string written;

private:
    std::string_view input_;
    std::size_t position_ = 0;
    std::size_t chunk_;
};

// Handlers that read every kind of member the way the command handlers do.
std::string accessorHandler(PipeServer&, const std::string& request) {
    std::int32_t cable = 0;
    float gain = 0.0f;
    bool flag = false;
    std::string text;
    std::vector<std::string> list;
    const bool hasCable = kova::requestInt(request, "cable", cable);
    const bool hasGain = kova::requestFloat(request, "gainDb", gain);
    kova::requestBoolOr(request, "muted", false, flag);
    kova::requestString(request, "busId", text);
    kova::requestStringArray(request, "appIds", list);
    std::vector<std::string> normalized;
    std::string error;
    if (hasCable && cable >= 0) kova::normalizeRouteRequest(static_cast<std::uint32_t>(cable), list, normalized, &error);
    const std::string raw = kova::requestRawMember(request, "params", '[', ']');
    for (const std::string& element : kova::splitJsonArray(raw)) kova::isJsonStringLiteral(element);
    if (!hasCable || !hasGain) {
        std::string reply;
        kova::makeErrorReply(reply, error.empty() ? "missing cable" : error);
        return reply;
    }
    kova::JsonWriter writer;
    writer.beginObject();
    writer.key("cable");
    writer.int64(cable);
    writer.key("gain");
    writer.number(gain, 2, 0.0f);
    writer.key("busId");
    writer.string(text);
    writer.out.push_back('}');
    return kova::makeOkDataReply(writer.out);
}

void checkReply(const std::string& reply) {
    std::vector<kova::JsonMember> members;
    check(kova::parseJsonObjectMembers(reply, &members));
    check(!members.empty() && members.front().key == "ok");
    check(reply.find("handler fault after request acceptance") == std::string::npos);
}

PipeServer* gServer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Install the engine's fault handler once, then give the sanitizer its own back, so that
    // a fault anywhere is reported as the bug it is instead of being contained.
    struct sigaction saved[4];
    const int signals[4] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    for (int i = 0; i < 4; ++i) sigaction(signals[i], nullptr, &saved[i]);
    kova::platform::unwindingGuardedCall([] {});
    for (int i = 0; i < 4; ++i) sigaction(signals[i], &saved[i], nullptr);

    static kova::Engine engine{kova::Engine::Detached{}};
    static PipeServer server(engine);
    server.replaceHandlerForTesting("getStatus", accessorHandler);
    server.replaceHandlerForTesting("setSend", accessorHandler);
    server.replaceHandlerForTesting("setRoute", accessorHandler);
    server.replaceHandlerForTesting("restoreChain", accessorHandler);
    gServer = &server;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    kova::setTestEngineControlReady((mode & 1u) != 0);

    if ((mode & 2u) != 0) {
        // The whole input is one request body.
        checkReply(gServer->handleRequest(std::string(rest)));
        return 0;
    }

    // A connection: frames until the stream ends or the codec refuses one; each answered.
    MemoryStream stream(rest, mode >> 2);
    std::string body;
    std::size_t answered = 0;
    while (kova::readMessage(stream, body)) {
        check(!body.empty() && body.size() <= kova::kMaxFrameBody);
        std::string reply;
        try {
            reply = gServer->handleRequest(body);
        } catch (...) {
            kova::makeUncertainOutcomeReply(reply, body, kova::kDispatchExceptionError);
        }
        checkReply(reply);
        check(kova::writeMessage(stream, reply));
        ++answered;
    }
    // Every reply went out as one frame that reads back whole.
    MemoryStream replies(stream.written, 7);
    std::size_t readBack = 0;
    while (kova::readMessage(replies, body)) {
        checkReply(body);
        ++readBack;
    }
    check(readBack == answered);
    return 0;
}
