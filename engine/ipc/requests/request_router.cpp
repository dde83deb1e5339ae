/*
 * Takes the text of one request to its handler and returns the reply. handleRequest chooses the
 * path: getStatus without the dispatch lock, getAppIcons directly, phased commands through
 * runPhased, and the rest under dispatchMutex with the in-flight record set. dispatchGuarded and
 * runPhased both lead to runCommand but treat a hardware fault differently: the first contains it
 * and lets the caller build an error reply, the second ends the process. Apart from getStatus and
 * getAppIcons, a request is turned away until engineControlReady holds.
 */
#include <cstring>

#include "engine/ipc/requests/engine_view.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/clock.h"
#include "kova/platform/faults/guarded_call.h"
#include "kova/platform/processes/process.h"

namespace kova {

namespace p = kova::platform;
using ipc::engineControlReady;
using ipc::resetStackAfterFault;

namespace {

const PipeServer::Command* findCommand(const std::vector<PipeServer::Command>& table, const std::string& name) {
    for (const PipeServer::Command& command : table) {
        // Byte for byte: a name with an embedded zero byte matches nothing.
        if (name.size() == std::strlen(command.name) && name == command.name) return &command;
    }
    return nullptr;
}

}  // namespace


std::string PipeServer::handleRequest(const std::string& request) {
    const std::string command = getRequestString(request, "cmd");
    std::string reply;

    if (command == "getStatus") {
        // Never waits for the dispatch lock: it reports who holds it.
        if (!dispatchGuarded(request, reply)) makeErrorReply(reply, kStatusFaultError);
        return reply;
    }
    if (command == "getAppIcons") return handleGetAppIcons(request);
    if (!engineControlReady(engine)) {
        makeErrorReply(reply, kRestoreInProgressError);
        return reply;
    }
    if (const Command* phased = findCommand(phasedCommands(), command)) {
        // The handler takes heavyMutex itself, and dispatchMutex only to commit.
        runPhased(*phased, request, reply);
        return reply;
    }

    std::lock_guard lock(dispatchMutex);
    // Declared after the lock and so destroyed before it is released, which keeps both writes of
    // the record under the lock.
    DispatchInFlightScope record(inFlight, command, p::GetTickCount64());
    // The handler may have changed state before it faulted, so the reply asks the client to
    // reconcile; getStatus gets a plain error instead.
    if (!dispatchGuarded(request, reply)) makeUncertainOutcomeReply(reply, request, kHandlerFaultError);
    return reply;
}

std::string PipeServer::dispatch(const std::string& request) {
    const std::string name = getRequestString(request, "cmd");
    if (const Command* command = findCommand(dispatchTable(), name)) return runCommand(*command, request);
    std::string reply;
    makeErrorReply(reply, kUnknownCommandError);
    return reply;
}

std::string PipeServer::runCommand(const Command& command, const std::string& request) {
    // Test handlers come first, so they can also stand in for a command whose handler is null.
    for (const auto& [name, handler] : testHandlers_) {
        if (name == command.name) return handler(*this, request);
    }
    if (command.handler != nullptr) return (this->*command.handler)(request);
    std::string reply;
    makeErrorReply(reply, kUnknownCommandError);
    return reply;
}

bool PipeServer::dispatchGuarded(const std::string& request, std::string& reply) {
    std::string result;
    std::uint32_t code = 0;
    try {
        code = p::unwindingGuardedCall([&] { result = dispatch(request); });
    } catch (...) {
        code = kCppExceptionCode;
    }
    if (code != 0) {
        // Done before logging, which needs stack of its own after an overflow.
        resetStackAfterFault(code);
        logNarrow("[IPC] dispatch handler fault: 0x%08lX (contained; dispatch lock released)\n", static_cast<unsigned long>(code));
        return false;
    }
    // Moved out on success only; after a fault, reply keeps what the caller had in it.
    reply = std::move(result);
    return true;
}

bool PipeServer::runPhasedGuarded(Handler handler, const std::string& request, std::string& reply) {
    const std::string name = getRequestString(request, "cmd");
    // name has to outlive the call, since Command is given just the pointer.
    return runPhased(Command{name.c_str(), handler}, request, reply);
}

bool PipeServer::runPhased(const Command& command, const std::string& request, std::string& reply) {
    std::string result;
    // A fault leaves by a jump: nothing of the handler is released, and nothing needs to be,
    // since the process ends.
    const p::DWORD code = p::guardedCall([&] { result = runCommand(command, request); });
    if (code != 0) {
        logNarrow("[IPC] hosted-load hardware fault: 0x%08lX \xE2\x80\x94 fail-fast to avoid orphaned heavy/dispatch locks\n",
                  static_cast<unsigned long>(code));
        p::RaiseFailFastException(nullptr, nullptr, 0);
    }
    reply = std::move(result);
    return true;
}

// To be called before requests are served: runCommand walks the list without a lock of its own,
// and the first entry for a name wins.
void PipeServer::replaceHandlerForTesting(std::string_view command, TestHandler handler) {
    testHandlers_.emplace_back(std::string(command), std::move(handler));
}

}  // namespace kova
