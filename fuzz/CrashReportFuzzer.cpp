// The documents read back after a crash: the pending crash report (parsed, then rendered for the
// user) and the breadcrumbs the exception hook saved (read, written and read again unchanged).

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "app/Diagnostics/CrashCapture.hpp"
#include "app/Diagnostics/CrashReporterBridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sorvano;
    fuzz::quietLog();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const CrashReport report = CrashCapture::parse(bytes);
        (void)CrashCapture::renderText(report);
    } catch (const CrashReportParseError&) {
    }

    // Read as the bridge reads last-breadcrumbs.json.
    const std::optional<BreadcrumbDump> read = decodeJSON<BreadcrumbDump>(bytes);
    if (!read) return 0;
    const BreadcrumbDump& dump = *read;
    const nlohmann::json written = dump;
    if (written.get<BreadcrumbDump>() != dump) fuzz::broken("breadcrumbs read back differently");
    return 0;
}
