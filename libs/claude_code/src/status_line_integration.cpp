/*
 * Forwards each status line request to a free function along with the stored context, then turns
 * the resulting status into JSON through one shared helper, so all four calls answer in the same
 * shape.
 */
#include <quenfold/claude_code/provider.hpp>
#include <quenfold/claude_code/status_line.hpp>
#include <quenfold/common/result.hpp>

namespace quenfold::claude_code {

namespace {

engine::ProviderResult<Json> status_json(const Result<ClaudeStatusLineStatus>& status) {
    // A failed status returns its error here, so the dereference below only runs on success.
    QF_TRY(status);
    return write_claude_status_line_status(*status);
}

} // namespace

engine::ProviderResult<Json> ClaudeStatusLineIntegration::status() {
    return status_json(claude_integration_status(m_ctx));
}

engine::ProviderResult<Json>
ClaudeStatusLineIntegration::install(const std::filesystem::path& executable) {
    return status_json(install_claude_status_line(m_ctx, executable));
}

engine::ProviderResult<Json> ClaudeStatusLineIntegration::uninstall() {
    return status_json(uninstall_claude_status_line(m_ctx));
}

engine::ProviderResult<Json>
ClaudeStatusLineIntegration::ensure(const std::filesystem::path& executable) {
    return status_json(ensure_claude_status_line(m_ctx, executable));
}

} // namespace quenfold::claude_code
