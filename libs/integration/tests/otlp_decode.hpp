#pragma once

// Real decoders for the metric export's body: protoc's schema-less reader for the wire
// structure and the OpenTelemetry JS protobuf root (tests/otlp_decoder) for the OTLP meaning.

#include <quenfold/common/process.hpp>

#include <stdexcept>
#include <string>

namespace quenfold::integration::testing {

inline std::string run_decoder(std::vector<std::string> argv, const std::string& bytes) {
    common::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.stdin_data = bytes;
    spec.deadline = std::chrono::seconds(30);
    auto out = common::run_process(spec);
    if (!out || out->timed_out || !out->status.success()) {
        throw std::runtime_error("decoder " + spec.argv.front() +
                                 " failed: " + (out ? out->stderr_data : out.error().message));
    }
    return out->stdout_data;
}

// `protoc --decode_raw`: field numbers and wire values.
inline std::string decode_raw(const std::string& bytes) {
    return run_decoder({"/usr/bin/protoc", "--decode_raw"}, bytes);
}

// The ExportMetricsServiceRequest as the OpenTelemetry JS decoder reads it, as indented JSON.
// Needs `qf_install_otlp_decoder` (scripts/lib.sh).
inline std::string decode_otlp_json(const std::string& bytes) {
    return run_decoder({"/usr/bin/node", std::string(QF_OTLP_DECODER) + "/decode.js"}, bytes);
}

} // namespace quenfold::integration::testing
