/*
 * Writes the executable search, the start outcome and the start reply as JSON. An outcome is
 * visited twice: OutcomeTag gives its tag word, then OutcomeWriter adds the fields of that
 * alternative to the same object. The keys come out in the order they are assigned, because
 * ordered_json keeps insertion order.
 */
#include "runtime/records.hpp"

#include "json/write.hpp"

namespace kyv::runtime {
namespace {

using nlohmann::ordered_json;

// Answering and Silent have no overload here and bind to the one for their base, StartWait, so
// both carry the same fields. Another alternative without a matching overload would not compile.
struct OutcomeWriter {
    ordered_json& out;
    void operator()(const AlreadyAnswering& o) const { out["endpoint"] = o.endpoint; }
    void operator()(const AlreadyRunning& o) const { out["process"] = o.process; }
    void operator()(const PortTaken& o) const { out["address"] = o.address; }
    void operator()(const NotLocal& o) const { out["endpoint"] = o.endpoint; }
    void operator()(const NotInstalled& o) const { out["searched"] = o.searched; }
    void operator()(const SpawnFailed& o) const {
        out["program"] = o.program;
        out["message"] = o.message;
    }
    void operator()(const StartWait& o) const {
        out["program"] = o.program;
        out["pid"] = json::or_null(o.pid);
        out["waitedMs"] = o.waited_ms;
        out["attempts"] = o.attempts;
    }
};

// Unlike the writer, this needs Answering and Silent apart, since only the tag tells them from
// each other in the JSON. The views point at string literals and stay valid.
struct OutcomeTag {
    std::string_view operator()(const AlreadyAnswering&) const { return "ALREADY_ANSWERING"; }
    std::string_view operator()(const AlreadyRunning&) const { return "ALREADY_RUNNING"; }
    std::string_view operator()(const PortTaken&) const { return "PORT_TAKEN"; }
    std::string_view operator()(const NotLocal&) const { return "NOT_LOCAL"; }
    std::string_view operator()(const NotInstalled&) const { return "NOT_INSTALLED"; }
    std::string_view operator()(const SpawnFailed&) const { return "SPAWN_FAILED"; }
    std::string_view operator()(const Answering&) const { return "ANSWERING"; }
    std::string_view operator()(const Silent&) const { return "SILENT"; }
};

}  // namespace

void to_json(ordered_json& out, const RuntimeBinary& binary) {
    out = ordered_json::object();
    out["found"] = binary.found;
    out["path"] = json::or_null(binary.path);
    out["searched"] = binary.searched;
}

std::string_view outcome_tag(const StartOutcome& outcome) {
    return std::visit(OutcomeTag{}, outcome);
}

void to_json(ordered_json& out, const StartOutcome& outcome) {
    out = ordered_json::object();
    out["outcome"] = outcome_tag(outcome);
    std::visit(OutcomeWriter{out}, outcome);
}

void to_json(ordered_json& out, const StartRuntimeResult& result) {
    out = ordered_json::object();
    // The outcome is an object of its own, so the tag sits one level down: {"outcome": {"outcome":
    // "SILENT", ...}, ...}.
    out["outcome"] = result.outcome;
    out["endpoint"] = result.endpoint;
    out["detail"] = result.detail;
    out["technical"] = json::or_null(result.technical);
    out["remedy"] = json::or_null(result.remedy);
    out["verified"] = result.verified;
    out["stopsWithKyv"] = result.stops_with_kyv;
}

}  // namespace kyv::runtime
