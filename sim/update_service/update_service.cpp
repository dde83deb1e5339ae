// The fake update and telemetry service: an HTTPS server on 127.0.0.1 with a certificate of
// the test root. Answers come from "$KOVA_SIM_ROOT/update_service/scenario.json", read again
// for every request, so a test changes the service's behaviour between requests; every
// request is appended to "update_service/requests.log" before it is answered, and every event
// batch the service takes to "update_service/events.log".
//
// scenario.json is one object keyed by "<METHOD> <path>"; each answer may give "status"
// (200), "body" (text), "bodyFile" (the bytes of that host file, such as a signed archive) or
// "bodyBytes" (that many "x"), "headers" (object of texts),
// "retryAfter" (seconds) and "fault": "stall_headers", "stall_body", "trickle" (one byte per
// "trickleMs", 50 by default) or "drop_body" (half the announced body, then the connection
// closes). A path without an answer gets 404.
//
// Telemetry paths without an answer of their own are answered from the service's records
// (telemetry_records.h): consent per installation subject ("X-KOVA-Installation"), idempotent
// POSTs ("Idempotency-Key"), events, build references and crash claims. The scenario's
// "telemetry" object sets faults ("loseConsentAnswers", "eventsCountDelta", "eventsBadHash",
// "claimExpiresAtOnce", "committedBytesDelta", "failRequests") and may change a record
// "elsewhere" ({"subject", "events", "crashes"}); each is taken once per new scenario text.
//
// On start it writes the TLS port to "update_service/port" and the port of a listener that
// accepts and never speaks (a handshake that never completes) to "update_service/stall_port".
#include <openssl/sha.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json/compact_json.h"
#include "sim/update_service/pki_dir.h"
#include "sim/update_service/telemetry_records.h"
#include "sim/tool_help.h"

namespace {

namespace fs = std::filesystem;

std::atomic<bool> stopping{false};

// "body" text, or "bodyBytes" of "x" made as they are sent: a large download costs the service
// neither its size in memory nor the time to fill it before the first byte goes out.
struct Body {
    std::string text;
    std::size_t filled = 0;
    bool isFilled = false;

    std::size_t size() const { return isFilled ? filled : text.size(); }
    bool write(httplib::DataSink& sink, std::size_t offset, std::size_t count) const {
        if (!isFilled) return sink.write(text.data() + offset, count);
        static const std::string pattern(65536, 'x');
        while (count > 0) {
            const std::size_t piece = std::min(count, pattern.size());
            if (!sink.write(pattern.data(), piece)) return false;
            count -= piece;
        }
        return true;
    }
};

struct Answer {
    int status = 200;
    Body body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<long long> retryAfter;
    std::string fault;
    long long trickleMs = 50;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written beside the target and renamed, so a reader never sees half a port.
void writeAtomically(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(temporary, path);
}

long long numberOr(const std::string& raw, long long fallback) {
    char* end = nullptr;
    const long long value = std::strtoll(raw.c_str(), &end, 10);
    return end != nullptr && end != raw.c_str() && *end == 0 ? value : fallback;
}

std::string textOf(const std::string& raw) {
    std::string text;
    return kova::decodeJsonStringValue(raw, &text) ? text : std::string();
}

std::optional<Answer> findAnswer(const fs::path& scenario, const std::string& method, const std::string& path) {
    std::vector<kova::JsonMember> routes;
    if (!kova::parseJsonObjectMembers(readFile(scenario), &routes)) return std::nullopt;
    for (const auto& route : routes) {
        if (route.key != method + " " + path) continue;
        Answer answer;
        std::vector<kova::JsonMember> fields;
        if (!kova::parseJsonObjectMembers(route.value, &fields)) return std::nullopt;
        for (const auto& field : fields) {
            if (field.key == "status") answer.status = static_cast<int>(numberOr(field.value, 500));
            if (field.key == "body") answer.body = Body{textOf(field.value), 0, false};
            if (field.key == "bodyFile") answer.body = Body{readFile(textOf(field.value)), 0, false};
            if (field.key == "bodyBytes") {
                answer.body = Body{std::string(), static_cast<std::size_t>(std::max(0LL, numberOr(field.value, 0))), true};
            }
            if (field.key == "retryAfter") answer.retryAfter = numberOr(field.value, 0);
            if (field.key == "fault") answer.fault = textOf(field.value);
            if (field.key == "trickleMs") answer.trickleMs = numberOr(field.value, 50);
            if (field.key == "headers") {
                std::vector<kova::JsonMember> headers;
                if (kova::parseJsonObjectMembers(field.value, &headers)) {
                    for (const auto& header : headers) answer.headers.emplace_back(header.key, textOf(header.value));
                }
            }
        }
        return answer;
    }
    return std::nullopt;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
    }
    return hex;
}

std::mutex logMutex;

void logRequest(const fs::path& log, const httplib::Request& request) {
    kova::JsonWriter line;
    line.beginObject();
    line.key("method");
    line.string(request.method);
    line.key("path");
    line.string(request.path);
    const auto question = request.target.find('?');
    line.key("query");
    line.string(question == std::string::npos ? std::string() : request.target.substr(question + 1));
    line.key("headers");
    line.beginObject();
    for (const auto& [name, value] : request.headers) {
        // cpp-httplib's own notes about the connection are no headers of the request.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        line.key(name);
        line.string(value);
    }
    line.out += "}";
    line.needComma = true;
    line.key("bodySha256");
    line.string(sha256Hex(request.body));
    line.key("bodyBytes");
    line.uint64(request.body.size());
    line.out += "}\n";
    std::lock_guard<std::mutex> guard(logMutex);
    if (FILE* file = std::fopen(log.c_str(), "ab")) {
        std::fwrite(line.out.data(), 1, line.out.size(), file);
        std::fclose(file);
    }
}

// Sleeps in slices so that a stop is not held up by a stalled answer.
bool pause(long long milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopping.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping.load();
}

constexpr long long kStallMs = 120000;

kova::sim::TelemetryRecords records;
std::string appliedTelemetryScenario;

bool isTelemetryPath(const std::string& path) {
    return path.rfind("/v2/telemetry/consent", 0) == 0 || path == "/v2/telemetry/events" ||
           path == "/v2/telemetry/crash-claims" || path.rfind("/v2/telemetry/crashes/", 0) == 0 ||
           (path.rfind("/v1/update/cohort/", 0) == 0 && path.size() > 17 &&
            path.substr(path.size() - 17) == "/telemetry-builds");
}

long long wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes the scenario's telemetry faults and changes once per new text. Called with the
// records' mutex held.
void applyTelemetryScenario(const fs::path& scenario) {
    std::string telemetry;
    if (!kova::findJsonMember(readFile(scenario), "telemetry", &telemetry) || telemetry == appliedTelemetryScenario) {
        return;
    }
    appliedTelemetryScenario = telemetry;
    std::vector<kova::JsonMember> fields;
    if (!kova::parseJsonObjectMembers(telemetry, &fields)) return;
    kova::sim::TelemetryFaults faults;
    for (const auto& field : fields) {
        if (field.key == "loseConsentAnswers") faults.loseConsentAnswers = static_cast<int>(numberOr(field.value, 0));
        if (field.key == "eventsCountDelta") faults.eventsCountDelta = numberOr(field.value, 0);
        if (field.key == "eventsBadHash") faults.eventsBadHash = field.value == "true";
        if (field.key == "claimExpiresAtOnce") faults.claimExpiresAtOnce = field.value == "true";
        if (field.key == "committedBytesDelta") faults.committedBytesDelta = numberOr(field.value, 0);
        if (field.key == "failRequests") faults.failRequests = static_cast<int>(numberOr(field.value, 0));
        if (field.key == "elsewhere") {
            const std::string subject = kova::getJsonString(field.value, "subject");
            std::string events;
            std::string crashes;
            kova::findJsonMember(field.value, "events", &events);
            kova::findJsonMember(field.value, "crashes", &crashes);
            if (!subject.empty()) records.changeElsewhere(subject, events == "true", crashes == "true", wallMs());
        }
    }
    records.faults = faults;
}

bool answerFromRecords(const fs::path& root, const httplib::Request& request, httplib::Response& response) {
    if (!isTelemetryPath(request.path)) return false;
    std::lock_guard<std::mutex> guard(records.mutex());
    applyTelemetryScenario(root / "scenario.json");
    const std::size_t batches = records.acceptedEventBatches.size();
    const kova::sim::ServiceAnswer answer =
        records.handle(request.method, request.path, request.get_header_value("X-KOVA-Installation"),
                       request.get_header_value("Idempotency-Key"), request.body, wallMs());
    // Each batch taken, one line each, for tests that look at the service from outside.
    for (std::size_t i = batches; i < records.acceptedEventBatches.size(); ++i) {
        if (FILE* file = std::fopen((root / "events.log").c_str(), "ab")) {
            const std::string line = records.acceptedEventBatches[i] + "\n";
            std::fwrite(line.data(), 1, line.size(), file);
            std::fclose(file);
        }
    }
    response.status = answer.status;
    response.set_content(answer.body, "application/json");
    return true;
}

void answer(const fs::path& root, const httplib::Request& request, httplib::Response& response) {
    logRequest(root / "requests.log", request);
    const std::optional<Answer> found = findAnswer(root / "scenario.json", request.method, request.path);
    if (!found) {
        if (answerFromRecords(root, request, response)) return;
        response.status = 404;
        response.set_content("{\"error\":\"not_found\"}", "application/json");
        return;
    }
    const Answer& chosen = *found;
    if (chosen.fault == "stall_headers") {
        pause(kStallMs);
        return;
    }
    response.status = chosen.status;
    for (const auto& [name, value] : chosen.headers) response.set_header(name, value);
    if (chosen.retryAfter) response.set_header("Retry-After", std::to_string(*chosen.retryAfter));
    std::string contentType = "application/json";
    for (const auto& [name, value] : chosen.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) contentType = value;
    }
    if (chosen.fault.empty() && (!chosen.body.isFilled || chosen.body.size() == 0)) {
        response.set_content(chosen.body.text, contentType);
        return;
    }
    const auto body = std::make_shared<Body>(chosen.body);
    const std::string fault = chosen.fault;
    const long long trickleMs = chosen.trickleMs;
    response.set_content_provider(
        body->size(), contentType,
        [body, fault, trickleMs](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const std::size_t half = body->size() / 2;
            if (fault.empty()) return body->write(sink, offset, std::min(body->size() - offset, std::size_t{1} << 20));
            if (fault == "trickle") {
                if (!pause(trickleMs)) return false;
                return body->write(sink, offset, 1);
            }
            if (offset < half) return body->write(sink, offset, half - offset);
            if (fault == "stall_body") pause(kStallMs);
            // drop_body, or the end of a stall: the connection closes short of the length.
            return false;
        });
}

// Accepts connections and never writes a byte: a TLS handshake against it never completes.
int startSilentListener(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = ntohs(address.sin_port);
    std::thread([listener] {
        std::vector<int> held;
        while (!stopping.load()) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0) held.push_back(client);
        }
    }).detach();
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: update_service\n"
                              "  The stand-in update and telemetry service of the world KOVA_SIM_ROOT names: serves HTTPS on a\n"
                              "  free loopback port, which it prints (\"update_service listening on <port>\"), and keeps its\n"
                              "  state under <world>/update_service. Runs until it is ended (SIGTERM).\n")) {
        return 0;
    }
    const char* world = std::getenv("KOVA_SIM_ROOT");
    if (world == nullptr || *world == 0) {
        std::fprintf(stderr, "update_service: KOVA_SIM_ROOT is not set\n");
        return 2;
    }
    const fs::path root = fs::path(world) / "update_service";
    fs::create_directories(root);

    const std::string pki = kova::sim::testPkiDir();
    httplib::SSLServer server((pki + "/service.pem").c_str(), (pki + "/service.key").c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "update_service: the test certificate could not be loaded\n");
        return 1;
    }
    const auto handler = [root](const httplib::Request& request, httplib::Response& response) {
        answer(root, request, response);
    };
    // Answers go out as they are written: with Nagle's delay a header block and its body wait
    // for the client's delayed acknowledgement, some 40 ms per exchange.
    server.set_tcp_nodelay(true);
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);

    int silentPort = 0;
    if (startSilentListener(silentPort) < 0) {
        std::fprintf(stderr, "update_service: no silent listener\n");
        return 1;
    }
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "update_service: cannot listen\n");
        return 1;
    }
    writeAtomically(root / "stall_port", std::to_string(silentPort) + "\n");
    writeAtomically(root / "port", std::to_string(port) + "\n");
    std::printf("update_service listening on %d\n", port);
    std::fflush(stdout);

    signal(SIGPIPE, SIG_IGN);
    struct sigaction onTerm {};
    onTerm.sa_handler = [](int) { stopping.store(true); };
    sigaction(SIGTERM, &onTerm, nullptr);
    sigaction(SIGINT, &onTerm, nullptr);
    std::thread watcher([&server] {
        while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server.stop();
    });
    server.listen_after_bind();
    stopping.store(true);
    watcher.join();
    return 0;
}
