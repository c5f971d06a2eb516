// crash-selftest: one launch of the crash-report bridge as the application does it. The previous run's
// crash, if any, becomes a stored crash event and is printed; then, when asked, this run crashes for real.

#include <sys/mman.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "DiagVerbs.hpp"
#include "Shared/Files.hpp"
#include "app/Diagnostics/CrashReporterBridge.hpp"

namespace sorvano::diag {

int runCrashSelftest(const DiagArguments& arguments) {
    int endings = arguments.flag("segv") + arguments.flag("abort") + arguments.flag("throw");
    if (endings > 1) throw UsageError("choose one of --segv, --abort, --throw");
    auto store = openStore(arguments);
    if (!store) {
        // Without a store the report could not be kept as an event; it stays on disk for a later run.
        std::cerr << "sorvano-diag: a crash report from a previous run, if any, is kept in "
                  << CrashCapture(CrashCaptureConfiguration{applicationDataDirectory()}).reportsDirectory().string()
                  << " until it can be stored\n";
        return 1;
    }
    auto service = std::make_shared<ObservabilityService>(100, store, toolDeviceContext);
    DeviceContext context = toolDeviceContext();
    auto bridge = std::make_shared<CrashReporterBridge>(service, store, context.appVersion, context.buildNumber);

    size_t before = store->query(ObservabilityEventType::crash, 1000).size();
    bridge->configure();
    auto crashes = store->query(ObservabilityEventType::crash, 1000);
    if (crashes.size() > before) {
        std::cout << "Stored the previous run's crash as event " << crashes.front().id << ":\n"
                  << nlohmann::json::parse(crashes.front().payloadJSON).dump(2) << "\n";
    } else if (bridge->crashReporter().hasPendingReport()) {
        std::cerr << "sorvano-diag: the previous run's crash report could not be stored; it is kept in "
                  << bridge->crashReporter().reportsDirectory().string() << "\n";
        return 1;
    } else {
        std::cout << "No crash report from a previous run.\n";
    }
    if (endings == 0) return 0;

    for (const char* step : {"crash self-test started", "about to fail on purpose"})
        service->addBreadcrumb(Breadcrumb::Category::system, Breadcrumb::Level::info, step);
    std::cout << "Crashing now; run crash-selftest again to collect the report from "
              << bridge->crashReporter().reportsDirectory().string() << std::endl;
    if (arguments.flag("segv")) {
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else if (arguments.flag("abort")) {
        std::abort();
    } else {
        // Thrown on a thread of its own: nothing catches it there.
        std::thread([] { throw std::runtime_error("crash self-test: uncaught exception"); }).join();
    }
    return 1;
}

}  // namespace sorvano::diag
